"""The sample server bundle (bundle/run.js, bundle/backup.js) on the real
Windows Node.js runtime under Wine, driven over HTTP from Linux.

Run from the repository root:
    /usr/bin/python3 -m unittest discover -s tests/bundle -v
Ports: from VELMO_TEST_PORT (default 3901) upwards, a fresh free one per server.
"""

import html
import http.client
import json
import os
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
NODE = REPO / "third_party" / "node" / "node.exe"
RUN_JS = REPO / "bundle" / "run.js"
BACKUP_JS = REPO / "bundle" / "backup.js"
sys.path.insert(0, str(REPO / "tests" / "lib"))
import winehost  # noqa: E402

WINE = None
START_TIMEOUT = 60

# Holds the books locked for writing until its standard input closes, as a
# stuck writer would; says "locked" once it holds them.
LOCK_JS = r"""
const { DatabaseSync } = require('node:sqlite');
const db = new DatabaseSync(process.argv[1]);
db.exec('BEGIN EXCLUSIVE');
require('fs').writeSync(1, 'locked\n');
setTimeout(() => {}, 60000);
"""

# Opens the database read-only with the Windows runtime and prints what a
# restore would care about.
CHECK_JS = r"""
const { DatabaseSync } = require('node:sqlite');
const db = new DatabaseSync(process.argv[1], { readOnly: true });
const ic = db.prepare('PRAGMA integrity_check').all().map((r) => Object.values(r)[0]);
const r = db.prepare('SELECT count(*) AS n, max(id) AS m FROM entries').get();
require('fs').writeSync(1, JSON.stringify({ integrity: ic.join('; '), rows: r.n, max_id: r.m }));
"""


def setUpModule():
    global WINE
    if not NODE.is_file():
        raise unittest.SkipTest(f"the Windows Node.js runtime is missing: {NODE}")
    if shutil.which("wine") is None:
        raise unittest.SkipTest("wine is not installed")
    WINE = winehost.session()


# --- running the runtime ------------------------------------------------------

def _env(extra):
    env = dict(WINE.env)
    for name in ("PORT", "HOST", "DATA_DIR", "VELMO_LAUNCHER", "VELMO_ACCESS_KEY"):
        env.pop(name, None)
    for name, value in (extra or {}).items():
        if value is not None:
            env[name] = value
    return env


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def node(*args, env=None, timeout=120):
    """Runs node.exe to the end: (exit code, stdout, stderr). The standard
    streams are files, since the runtime cannot open Linux pipes under Wine."""
    with tempfile.TemporaryDirectory() as d:
        out, err = os.path.join(d, "out"), os.path.join(d, "err")
        with open(out, "wb") as o, open(err, "wb") as e:
            rc = subprocess.run(["wine", str(NODE), *args], env=_env(env), stdin=subprocess.DEVNULL,
                                stdout=o, stderr=e, timeout=timeout).returncode
        return rc, _read(out), _read(err)


def check_copy(path):
    rc, out, err = node("-e", CHECK_JS, WINE.winpath(path))
    if rc != 0:
        raise AssertionError(f"the runtime could not read {path}: {err}")
    return json.loads(out)


_next_port = int(os.environ.get("VELMO_TEST_PORT", "3901"))


def free_port():
    """The next port from VELMO_TEST_PORT up that nothing holds."""
    global _next_port
    for port in range(_next_port, _next_port + 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _next_port = port + 1
        return port
    raise RuntimeError(f"no free port from {_next_port}")


class Server:
    """bundle/run.js on a port; ended (and the port checked closed) at cleanup."""

    def __init__(self, test, data_dir, launcher="9.8.7-test"):
        self.port = free_port()
        self.key = secrets.token_hex(32)
        self.cookie = None  # the cookie the keyed address gave, "name=value"
        logs = tempfile.mkdtemp(prefix="velmo-log-")
        test.addCleanup(shutil.rmtree, logs, True)
        self.out, self.err = os.path.join(logs, "out"), os.path.join(logs, "err")
        env = {"DATA_DIR": WINE.winpath(data_dir), "PORT": str(self.port), "VELMO_LAUNCHER": launcher,
               "VELMO_ACCESS_KEY": self.key}
        with open(self.out, "wb") as o, open(self.err, "wb") as e:
            self.proc = subprocess.Popen(["wine", str(NODE), WINE.winpath(RUN_JS)], env=_env(env),
                                         stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        test.addCleanup(self.stop)
        # The port opens a moment before the server writes that it is serving; tests that
        # measure the error file start from after that line.
        winehost.wait_until(lambda: self.proc.poll() is not None or self._serving(), START_TIMEOUT)
        if self.proc.poll() is not None or not self._serving():
            test.fail(f"the server did not start (exit {self.proc.poll()}): {self.stderr()}")
        status, headers, _ = self.fetch(f"/?key={self.key}", cookie=False)
        test.assertEqual(status, 303)
        self.cookie = headers["Set-Cookie"].split(";")[0]

    def _serving(self):
        return winehost.port_open(self.port) and "velmo-books: serving " in self.stdout()

    def stderr(self):
        return _read(self.err)

    def stdout(self):
        return _read(self.out)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=60)
        if not winehost.wait_until(lambda: not winehost.port_open(self.port), 30):
            raise AssertionError(f"port {self.port} is still open after the server ended")

    # --- HTTP from Linux ---------------------------------------------------
    def fetch(self, path, data=None, headers=None, cookie=True):
        """(status, headers, text) without following redirects; with the
        server's cookie unless told otherwise."""
        headers = dict(headers or {})
        if cookie and self.cookie:
            headers.setdefault("Cookie", self.cookie)
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     headers=headers)
        try:
            with _OPENER.open(req, timeout=60) as r:
                return r.status, r.headers, r.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode("utf-8")

    def fetch_raw(self, target, connection=None):
        """The status of a GET with this request target, sent as it is."""
        conn = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("GET", target,
                         headers={"Host": f"127.0.0.1:{self.port}", "Cookie": self.cookie or ""})
            response = conn.getresponse()
            response.read()
            return response.status
        finally:
            if connection is None:
                conn.close()

    def post(self, fields, headers=None):
        return self.fetch("/entries", urllib.parse.urlencode(fields).encode(),
                          {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})})

    def entries(self):
        status, _, body = self.fetch("/api/entries")
        assert status == 200, body
        return json.loads(body)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect)


def money(cents):
    return f"{'-' if cents < 0 else ''}{abs(cents) // 100}.{abs(cents) % 100:02d}"


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="velmo-bundle-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data = self.tmp / "my books"  # not there yet: the server makes it


class ServerTest(TempDirTest):
    def test_first_start_creates_the_books_and_serves_them(self):
        server = Server(self, self.data)
        self.assertTrue((self.data / "app.db").is_file())
        self.assertEqual(server.fetch("/health")[::2], (200, "ok"))

        books = server.entries()
        self.assertGreaterEqual(len(books["entries"]), 1, "no sample entries")
        total = sum(e["amount_cents"] for e in books["entries"])
        self.assertEqual(books["total_cents"], total)

        status, headers, page = server.fetch("/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        for e in books["entries"]:
            self.assertIn(html.escape(e["description"]), page)
            self.assertIn(money(e["amount_cents"]), page)
        self.assertIn(money(total), page)
        self.assertIn('action="/entries"', page)
        self.assertIn("9.8.7-test", page)

        self.assertFalse(winehost.port_open(server.port, host="127.0.0.2"),
                         "the server answers on an address other than HOST")
        # Its progress on standard output; standard error, whose last lines a
        # failure box quotes, holds diagnostics only, and a good start has none of its own
        # (the runtime may still warn there).
        self.assertIn("velmo-books: serving ", server.stdout())
        self.assertIn(f"127.0.0.1:{server.port}", server.stdout())
        self.assertNotIn("velmo-books:", server.stderr())

    def test_refuses_to_start_without_usable_settings(self):
        port = str(free_port())
        for label, env, word in [
            ("no DATA_DIR", {"PORT": port}, "DATA_DIR"),
            ("bad PORT", {"PORT": "30x1", "DATA_DIR": WINE.winpath(self.data),
                          "VELMO_ACCESS_KEY": "k" * 64}, "PORT"),
            ("no access key", {"PORT": port, "DATA_DIR": WINE.winpath(self.data)},
             "VELMO_ACCESS_KEY"),
            ("a short access key", {"PORT": port, "DATA_DIR": WINE.winpath(self.data),
                                    "VELMO_ACCESS_KEY": "k" * 31}, "VELMO_ACCESS_KEY"),
        ]:
            with self.subTest(label):
                rc, _, err = node(WINE.winpath(RUN_JS), env=env)
                self.assertEqual(rc, 1, err)
                self.assertIn(word, err)
        self.assertFalse(self.data.exists())

    def test_added_entries_persist_across_a_restart(self):
        server = Server(self, self.data)
        before = server.entries()["entries"]
        added = [  # (date, description, amount as typed, cents)
            ("2024-03-05", "Printer paper", "12.34", 1234),
            ("2024-03-06", "Refund", "-0.5", -50),
            ("2024-03-07", "Stamps", "0.29", 29),
            ("2024-03-08", "Caf\u00e9 \u2013 \u20ac and \u2713", "19.99", 1999),
            ("2024-02-29", "Leap day", " 7 ", 700),
        ]
        for date, description, amount, _ in added:
            status, headers, body = server.post(
                {"date": date, "description": description, "amount": amount})
            self.assertEqual((status, headers["Location"]), (303, "/"), body)
        after = server.entries()
        self.assertEqual(len(after["entries"]), len(before) + len(added))
        self.assertCountEqual([(e["date"], e["description"], e["amount_cents"])
                               for e in after["entries"] if e not in before],
                              [(d, s, c) for d, s, _, c in added])
        self.assertEqual(after["total_cents"], sum(e["amount_cents"] for e in after["entries"]))
        server.stop()
        self.assertEqual(os.listdir(self.data), ["app.db"], "the books are not one file at rest")

        again = Server(self, self.data, launcher=None)
        self.assertEqual(again.entries(), after)  # kept, and no second set of samples
        self.assertIn("VELMO_LAUNCHER", again.stderr())  # started by hand

    def test_bad_input_is_refused_and_not_added(self):
        server = Server(self, self.data)
        before = server.entries()
        good = {"date": "2024-04-01", "description": "Ink", "amount": "3.00"}
        form = "application/x-www-form-urlencoded"
        for label, fields, headers, status, word in [
            ("three decimals", {"amount": "12.345"}, {}, 400, "amount"),
            ("words", {"amount": "twelve"}, {}, 400, "amount"),
            ("exponent", {"amount": "1e3"}, {}, 400, "amount"),
            ("decimal comma", {"amount": "12,34"}, {}, 400, "amount"),
            ("no amount", {"amount": ""}, {}, 400, "amount"),
            ("impossible date", {"date": "2024-02-30"}, {}, 400, "date"),
            ("other date format", {"date": "01/04/2024"}, {}, 400, "date"),
            ("blank description", {"description": "  "}, {}, 400, "description"),
            ("no description", {"description": None}, {}, 400, "description"),
            ("description too long", {"description": "x" * 501}, {}, 400, "description"),
            ("body over 64 KiB", {"description": "x" * 70000}, {}, 413, "larger"),
            ("not a form", {}, {"Content-Type": "application/json"}, 415, "form"),
            ("posted by another site", {}, {"Origin": "http://evil.example"}, 403, "own page"),
            ("posted by another site, without Origin", {}, {"Sec-Fetch-Site": "cross-site"}, 403,
             "own page"),
        ]:
            with self.subTest(label):
                body = {k: v for k, v in {**good, **fields}.items() if v is not None}
                got, _, text = server.fetch("/entries", urllib.parse.urlencode(body).encode(),
                                            {"Content-Type": form, **headers})
                self.assertEqual(got, status, text)
                self.assertIn(word, text)
        # A page of another site served under a name that points to 127.0.0.1.
        self.assertEqual(server.fetch("/api/entries", headers={"Host": "evil.example"})[0], 403)
        self.assertEqual(server.entries(), before)
        self.assertEqual(server.post(good)[0], 303)  # the form itself works
        self.assertEqual(server.post(good, {"Sec-Fetch-Site": "same-origin"})[0], 303)
        self.assertEqual(len(server.entries()["entries"]), len(before["entries"]) + 2)

    def test_a_target_that_is_no_address_gets_400_and_leaves_the_error_file_alone(self):
        server = Server(self, self.data)
        before = os.path.getsize(server.err)
        for target in ("//%zz", "//[", "http://%zz/x", "//" + "%zz" * 2000):
            with self.subTest(target=target[:20]):
                self.assertEqual(server.fetch_raw(target), 400)
        # What a page of any site can send in a loop.
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        self.addCleanup(conn.close)
        self.assertEqual({server.fetch_raw("//%zz", conn) for _ in range(200)}, {400})
        self.assertEqual(server.fetch_raw("/health", conn), 200)
        self.assertEqual(os.path.getsize(server.err), before, server.stderr()[-2000:])

    def test_an_error_logs_no_more_than_a_capped_part_of_the_request(self):
        server = Server(self, self.data)
        out = os.path.join(self.tmp, "locker.out")
        with open(out, "wb") as o:
            locker = subprocess.Popen(["wine", str(NODE), "-e", LOCK_JS,
                                       WINE.winpath(self.data / "app.db")],
                                      env=_env({}), stdin=subprocess.PIPE, stdout=o,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(locker.wait, 60)
        self.addCleanup(locker.kill)
        self.assertTrue(winehost.wait_until(lambda: "locked" in _read(out), START_TIMEOUT))
        before = os.path.getsize(server.err)
        # The ledger waits for the books for 10 s, then gives up.
        target = "/?" + "q" * 12_000
        self.assertEqual(server.fetch_raw(target), 500)
        added = server.stderr().encode()[before:].decode("utf-8", "replace")
        self.assertIn("error serving GET /?" + "q" * 197 + "\u2026: ", added)
        self.assertIn("database is locked", added)
        self.assertLess(len(added), 2_300, added)

    def test_the_books_answer_only_the_key_and_its_cookie(self):
        server = Server(self, self.data)
        marker = "Marker of these books 7d1f"
        self.assertEqual(server.post({"date": "2024-05-02", "description": marker,
                                      "amount": "1.00"})[0], 303)
        name, value = server.cookie.split("=", 1)
        self.assertEqual(name, f"velmo-books-{server.port}", "the cookie's name carries the port")
        self.assertNotIn(server.key, value, "the cookie is not the key itself")
        wrong_key = secrets.token_hex(32)
        for label, path, cookie in [
            ("neither key nor cookie", "/", None),
            ("neither, the entries", "/api/entries", None),
            ("neither, the health", "/health", None),
            ("a wrong key", f"/?key={wrong_key}", None),
            ("an empty key", "/?key=", None),
            ("the key cut short", f"/?key={server.key[:-1]}", None),
            ("a wrong cookie", "/", f"{name}={'0' * len(value)}"),
            ("the cookie of another port", "/", f"velmo-books-{server.port + 1}={value}"),
            ("the key as the cookie", "/", f"{name}={server.key}"),
        ]:
            with self.subTest(label):
                status, _, page = server.fetch(path, headers={"Cookie": cookie} if cookie else {},
                                               cookie=False)
                self.assertEqual(status, 401, page)
                self.assertIn("someone signed in to this computer", page)
                self.assertIn("notification area", page)
                self.assertNotIn(marker, page)
                self.assertNotIn("Opening balance", page)
        # Posting without the cookie adds nothing.
        status, _, _ = server.fetch("/entries", urllib.parse.urlencode(
            {"date": "2024-05-03", "description": "from someone else", "amount": "9.00"}).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"}, cookie=False)
        self.assertEqual(status, 401)
        self.assertNotIn("from someone else", json.dumps(server.entries()))
        # The right key, wherever it stands in the address, is swapped for the
        # cookie and the same address without it.
        for path, where in [(f"/?key={server.key}", "/"),
                            (f"/api/entries?x=1&key={server.key}", "/api/entries?x=1")]:
            with self.subTest(path=path[:20]):
                status, headers, _ = server.fetch(path, cookie=False)
                self.assertEqual((status, headers["Location"]), (303, where))
                attributes = [a.strip() for a in headers["Set-Cookie"].split(";")]
                self.assertEqual(attributes[0], server.cookie)
                self.assertCountEqual(attributes[1:], ["Path=/", "HttpOnly", "SameSite=Strict",
                                                       "Max-Age=315360000"])
        self.assertIn(marker, server.fetch("/")[2])
        self.assertNotIn(server.key, server.stdout() + server.stderr())

    def test_user_text_is_escaped_in_the_page(self):
        launcher = "<i>1.0</i>"
        server = Server(self, self.data, launcher=launcher)
        text = "<script>alert('x')</script> & \"co\" <img src=x onerror=alert(1)>"
        self.assertEqual(server.post({"date": "2024-05-01", "description": text,
                                      "amount": "1.00"})[0], 303)
        page = server.fetch("/")[2]
        for raw in ("<script", "<img", "<i>"):
            self.assertNotIn(raw, page)
        self.assertIn(text, html.unescape(page))
        self.assertIn(launcher, html.unescape(page))
        self.assertIn(text, [e["description"] for e in server.entries()["entries"]])


class BackupTest(TempDirTest):
    def make_books(self, path, rows=3):
        with sqlite3.connect(path) as db:
            db.execute("PRAGMA page_size = 4096")
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT,"
                       " amount_cents INTEGER)")
            db.executemany("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                           [("2024-01-01", f"row {i}", i) for i in range(rows)])
        db.close()

    def test_backup_while_the_server_writes(self):
        server = Server(self, self.data)
        samples = len(server.entries()["entries"])
        folder = self.tmp / "backups here"
        folder.mkdir()
        dest = folder / "books copy.db"
        dest.write_bytes(b"an older copy that must be replaced")

        posted, errors, stop = [0], [], threading.Event()

        def writer():
            while not stop.is_set():
                try:
                    status, _, body = server.post({"date": "2024-06-01",
                                                   "description": f"entry {posted[0]}",
                                                   "amount": "1.00"})
                except OSError as e:
                    status, body = None, repr(e)
                if status != 303:
                    errors.append((status, body))
                    return
                posted[0] += 1

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 60)
        self.addCleanup(stop.set)
        winehost.wait_until(lambda: posted[0] >= 5 or errors, START_TIMEOUT)
        at_start = posted[0]
        rc, _, err = node(WINE.winpath(BACKUP_JS), WINE.winpath(self.data / "app.db"),
                          WINE.winpath(dest))
        at_end = posted[0]
        stop.set()
        thread.join(60)

        self.assertEqual(errors, [])
        self.assertEqual(rc, 0, err)
        self.assertGreater(at_end, at_start, "no entry was written while the backup ran")
        copy = check_copy(dest)
        self.assertEqual(copy["integrity"], "ok")
        self.assertEqual(copy["rows"], copy["max_id"], "the copy is not one moment of the books")
        self.assertGreaterEqual(copy["rows"], samples + at_start)
        self.assertLessEqual(copy["rows"], samples + at_end)
        self.assertEqual(os.listdir(folder), [dest.name])
        self.assertEqual(len(server.entries()["entries"]), samples + posted[0])

    def test_backup_failures_leave_the_destination_alone(self):
        books = self.tmp / "app.db"
        self.make_books(books)
        text = self.tmp / "notes.db"
        text.write_bytes(b"these are notes, not a database\n" * 200)
        other = self.tmp / "other.db"  # a database, but not the books
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE notes(t TEXT)")
        db.close()
        damaged = self.tmp / "damaged.db"  # sound header, a broken page: copies as is
        self.make_books(damaged, rows=2000)
        with open(damaged, "r+b") as f:
            f.seek(2 * 4096)
            f.write(b"\xff" * 64)
        out = self.tmp / "out"
        out.mkdir()
        previous = out / "copy.db"
        for label, args, word in [
            ("missing source", [self.tmp / "absent.db", out / "new.db"], "does not exist"),
            ("no destination folder", [books, self.tmp / "no such folder" / "copy.db"],
             "does not exist"),
            ("source not a database", [text, previous], "not a database"),
            ("source without the books", [other, previous], "failed its check"),
            ("source damaged", [damaged, previous], "failed its check"),
            ("destination is the source", [books, books], "database itself"),
            ("no arguments", [], "usage"),
            ("one argument", [books], "usage"),
        ]:
            with self.subTest(label):
                previous.write_bytes(b"previous copy")
                files = {p: p.read_bytes() for p in (books, text, other, damaged, previous)}
                rc, _, err = node(WINE.winpath(BACKUP_JS), *map(WINE.winpath, args))
                self.assertNotEqual(rc, 0)
                self.assertIn(word, err)
                self.assertEqual({p: p.read_bytes() for p in files}, files)
                self.assertEqual(sorted(os.listdir(out)), ["copy.db"])
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 ["app.db", "damaged.db", "notes.db", "other.db", "out"])


if __name__ == "__main__":
    unittest.main()
