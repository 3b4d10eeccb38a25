"""The "--backup" mode of the real executable: where the copy goes, what it holds, what the user
is told, and that it never disturbs a launcher already running.

A stand-in explorer.exe goes first on the launcher's PATH: it records how the copy is
shown, and Wine's own explorer (in C:\\windows and in system32) never opens a window.
"""

import datetime
import http.client
import json
import os
import random
import secrets
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import registry
import winehost
from install import DRIVER, NODE, STANDIN, Install

SAVED = "Backup saved:\n{}\n\nCopy this file to a USB drive or cloud folder for safe keeping."
FAILED = "The backup failed. Please try again or use Backup & Restore inside the program."
SCRIPT_FAILED = "backup.js failed: exit status 1, copying file"
DISK_FULL = "the disk is full"
IN_USE = "the books are in use and could not be copied at rest"
NOT_COPIED = "the books could not be copied"


def failed_box(documents_win, why):
    """The failure box: why and where, then the sentence (for a full disk, the drive and
    what to do)."""
    then = FAILED
    if why == DISK_FULL:
        then = (f"Free some space on {documents_win[:2]}, or choose \"Back up now\" again once "
                "there is room.")
    return ("error", f"Nothing was saved in {documents_win}\\{BACKUPS}: {why}.\n\n{then}")
GAVE_UP = "backup copy failed after 5 tries: "
ROWS = 20000  # entries in the live books before the server starts
BACKUPS = "Velmo Books Backups"
# A backup's name: the stamp, and from the second backup of a second on "-2", "-3"...
FILE_NAME = re.compile(r"velmo-books-(\d{8}-\d{6})(?:-([2-9]|[1-9]\d+))?\.db")

# Read with the Windows runtime's own SQLite: what a restore would see.
CHECK_JS = r"""
const { DatabaseSync } = require('node:sqlite');
const db = new DatabaseSync(process.argv[1], { readOnly: true });
const ic = db.prepare('PRAGMA integrity_check').all().map((r) => Object.values(r)[0]);
const r = db.prepare('SELECT count(*) AS n, max(id) AS m FROM entries').get();
require('fs').writeSync(1, JSON.stringify({ integrity: ic.join('; '), rows: r.n, max_id: r.m }));
"""


def command_line_args(line):
    """A Windows command line split as the C runtime does it."""
    args, i, n = [], 0, len(line)
    while True:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            return args
        arg, quoted = [], False
        while i < n and (quoted or line[i] not in " \t"):
            if line[i] == "\\":
                j = i
                while j < n and line[j] == "\\":
                    j += 1
                if j < n and line[j] == '"':
                    arg.append("\\" * ((j - i) // 2))
                    if (j - i) % 2:
                        arg.append('"')
                        j += 1
                else:
                    arg.append("\\" * (j - i))
                i = j
            elif line[i] == '"':
                quoted = not quoted
                i += 1
            else:
                arg.append(line[i])
                i += 1
        args.append("".join(arg))


def free_port(start=3950):
    # Never 3001: another run on this machine owns the launcher's port.
    for port in range(start, start + 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def random_entry():
    """(date, description, cents) that sort anywhere among the others."""
    day = datetime.date(2020, 1, 1) + datetime.timedelta(days=random.randrange(2000))
    return day.isoformat(), os.urandom(50).hex(), random.randrange(1, 10 ** 7)


class Writer:
    """Threads that post entries to the sample server, as people at work do: all the
    time, or in bursts when told."""

    def __init__(self, port, threads=1, bursts=False, cookie=""):
        self.port, self.cookie = port, cookie
        self.posted, self.errors = 0, []
        self.until = 0.0 if bursts else float("inf")
        self.lock, self.stopped, self.woken = threading.Lock(), threading.Event(), threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True)
                        for i in range(threads)]
        for t in self.threads:
            t.start()

    def burst(self, seconds):
        """Posts for that long from now on, then pauses until the next burst."""
        self.until = time.monotonic() + seconds
        self.woken.set()

    def post(self, thread, n):
        date, text, cents = random_entry()
        body = urllib.parse.urlencode({"date": date, "amount": f"{cents / 100:.2f}",
                                       "description": f"posted {thread}-{n} {text}"})
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            c.request("POST", "/entries", body,
                      {"Content-Type": "application/x-www-form-urlencoded", "Cookie": self.cookie})
            status = c.getresponse().status
            c.close()
        except OSError as e:
            status = repr(e)
        return status

    def run(self, thread):
        n = 0
        while not self.stopped.is_set():
            if time.monotonic() >= self.until:
                self.woken.wait(0.1)
                self.woken.clear()
                continue
            status = self.post(thread, n)
            n += 1
            with self.lock:
                if status != 303:
                    self.errors.append(status)
                    return
                self.posted += 1

    def stop(self):
        self.stopped.set()
        self.woken.set()
        for t in self.threads:
            t.join(60)


class BackupTest(unittest.TestCase):
    def setUp(self):
        self.wine = winehost.session()

    # --- set-up ---------------------------------------------------------------
    def temp(self, name=""):
        root = tempfile.mkdtemp(prefix="velmo-backup-")
        self.addCleanup(shutil.rmtree, root, True)
        path = os.path.join(root, name) if name else root
        os.makedirs(path, exist_ok=True)
        return path

    def install(self, **kw):
        app = Install(**kw)
        self.addCleanup(app.close)
        return app

    def make_books(self, app, rows=3):
        os.makedirs(app.data, exist_ok=True)
        path = os.path.join(app.data, "app.db")
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT,"
                       " amount_cents INTEGER)")
            db.executemany("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                           [("2024-03-01", f"entry {i} – Ünï", i * 100) for i in range(rows)])
        db.close()
        return path

    def plain_books(self, app, content, documents=None):
        """Books that are only bytes to copy, and a Documents folder of their own (or
        the one given)."""
        os.makedirs(app.data)
        books = os.path.join(app.data, "app.db")
        with open(books, "wb") as f:
            f.write(content)
        documents = documents or self.temp("Documents")
        self.redirect_documents(documents)
        return books, documents

    def redirect_documents(self, folder):
        """Documents moved as Windows does it; Wine rewrites Shell Folders from this."""
        for key in (registry.SHELL_FOLDERS, registry.USER_SHELL_FOLDERS):
            registry.restore_later(self, key, "Personal")
        registry.set_value(registry.USER_SHELL_FOLDERS, "Personal", registry.REG_EXPAND_SZ,
                           self.wine.winpath(folder))

    # --- running ---------------------------------------------------------------
    def backup(self, app, env=None, from_linux=False):
        """Runs "--backup" to its end: (exit code, box, argument lists explorer got)."""
        p, calls = self.start_backup(app, env, from_linux)
        box = app.box(timeout_ms=90000)
        rc = p.wait(timeout=60)
        if box and box[1].startswith("Backup saved:"):
            # Explorer was started before the box; give its record time to land.
            winehost.wait_until(lambda: calls(), 15)
        return rc, box, calls()

    def start_backup(self, app, env=None, from_linux=False):
        """Starts "--backup": its process, and what gives the argument lists explorer got."""
        records = self.temp()
        shutil.copy(STANDIN, os.path.join(records, "explorer.exe"))
        w = self.wine
        settings = {"PATH": f"{w.winpath(records)};C:\\windows\\system32;C:\\windows",
                    "STANDIN_RECORD_DIR": w.winpath(records), **(env or {})}
        if from_linux:
            # Wine's CreateProcessW cannot start a program deeper than MAX_PATH; its
            # loader can. Wine puts WINEPATH first on the PATH it makes.
            settings["WINEPATH"] = settings.pop("PATH")
            command, penv = ["wine", app.exe, "--backup"], dict(w.env, **settings)
        else:
            options = sum((["--env", f"{k}={v}"] for k, v in settings.items()), [])
            command, penv = ["wine", DRIVER, *options, "run", app.exe, "--backup"], w.env
        # No pipes: a program the launcher starts may inherit them and hold them open.
        p = subprocess.Popen(command, env=penv, cwd=app.root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())

        def calls():
            found = []
            for f in sorted(os.listdir(records)):
                if f.startswith("explorer.exe-"):
                    with open(os.path.join(records, f), encoding="utf-8") as r:
                        line = next(l for l in r.read().splitlines() if l.startswith("cmdline="))
                    found.append(command_line_args(line[len("cmdline="):])[1:])
            return found

        return p, calls

    def check_copy(self, path):
        with tempfile.TemporaryDirectory() as d:
            out, err = os.path.join(d, "out"), os.path.join(d, "err")
            # Files, not pipes: the runtime cannot write to Linux pipes under Wine.
            with open(out, "wb") as o, open(err, "wb") as e:
                rc = subprocess.run(["wine", NODE, "-e", CHECK_JS, self.wine.winpath(path)],
                                    env=self.wine.env, stdin=subprocess.DEVNULL, stdout=o,
                                    stderr=e, timeout=120).returncode
            with open(out) as o, open(err) as e:
                text, problem = o.read(), e.read()
        self.assertEqual(rc, 0, f"the runtime could not read {path}: {problem}")
        return json.loads(text)

    def assert_saved(self, result, folder_win, folder_unix, since):
        """The confirmation, the name and place of the copy, and explorer's selection:
        the copy's Linux path."""
        rc, box, calls = result
        self.assertIsNotNone(box, "no message box")
        icon, text = box
        self.assertEqual(icon, "information")
        m = re.fullmatch(re.escape(SAVED).replace(r"\{\}", "(.*)"), text, re.S)
        self.assertIsNotNone(m, text)
        destination = m.group(1)
        self.assertEqual(destination.rpartition("\\")[0], folder_win + "\\" + BACKUPS)
        name = destination.rpartition("\\")[2]
        stamp = FILE_NAME.fullmatch(name)
        self.assertIsNotNone(stamp, name)
        # The stamp is the local time at which the backup ran.
        taken = datetime.datetime.strptime(stamp.group(1), "%Y%m%d-%H%M%S")
        self.assertTrue(since.replace(microsecond=0) <= taken <= datetime.datetime.now(), taken)
        self.assertEqual(calls, [["/select," + destination]])
        self.assertEqual(rc, 0)
        copy = os.path.join(folder_unix, BACKUPS, name)
        self.assertTrue(os.path.isfile(copy), copy)
        return copy

    # --- a server and its writers ------------------------------------------------
    def start_server(self, app):
        port = free_port()
        key = secrets.token_hex(32)
        env = dict(self.wine.env, PORT=str(port), DATA_DIR=app.win("data"), VELMO_ACCESS_KEY=key)
        env.pop("HOST", None)
        with open(os.path.join(app.root, "server.err"), "wb") as err:
            server = subprocess.Popen(["wine", os.path.join(app.dir, "runtime", "node.exe"),
                                       app.win("run.js")], env=env, cwd=app.root,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=err)

        def stop():
            server.kill()
            server.wait(timeout=60)

        self.addCleanup(stop)
        self.assertTrue(winehost.wait_until(
            lambda: server.poll() is not None or winehost.port_open(port), 60) and
            server.poll() is None, app.read("..", "server.err"))
        status, headers, _ = winehost.http(f"http://127.0.0.1:{port}/?key={key}")
        self.assertEqual(status, 303)
        self.server_cookie = headers["Set-Cookie"].split(";")[0]
        return port

    def start_writer(self, port, threads=1, bursts=False, app=None):
        """Posts entries to the server until stopped (see Writer), the first ones at once."""
        # The cookie of the server started by hand, or of that install's launcher.
        cookie = self.server_cookie if app is None else winehost.books_cookie(app.data, port)
        writer = Writer(port, threads, bursts, cookie=cookie)
        self.addCleanup(writer.stop)
        if bursts:
            writer.burst(60)
        self.assertTrue(winehost.wait_until(lambda: writer.posted >= 5 or writer.errors, 60),
                        "no writes")
        if bursts:
            writer.burst(0)
        return writer


class BackupWhileTheServerWrites(BackupTest):
    def test_backup_of_live_books_lands_in_documents_and_is_shown(self):
        app = self.install(runtime="node")
        port = self.start_server(app)
        writer = self.start_writer(port)

        # The profile's own Documents (under Wine, a link to the Linux home): only the
        # copy this run made is removed, as another run may be writing there too.
        documents = os.path.join(self.wine.user_dir(), "Documents")
        folder = os.path.join(documents, BACKUPS)
        existed = os.path.isdir(folder)
        shown = []

        def tidy():
            made = FILE_NAME.search(shown[0][1]) if shown and shown[0] else None
            if made and os.path.isfile(os.path.join(folder, made.group(0))):
                os.remove(os.path.join(folder, made.group(0)))
            if not existed:
                try:
                    os.rmdir(folder)
                except OSError:
                    pass  # not there, or holds another run's copy

        self.addCleanup(tidy)

        since, at_start = datetime.datetime.now(), writer.posted
        result = self.backup(app)
        shown.append(result[1])
        at_end = writer.posted
        writer.stop()

        self.assertEqual(writer.errors, [])
        self.assertGreater(at_end, at_start, "nothing was written while the backup ran")
        users = "C:\\users\\" + os.path.basename(self.wine.user_dir())
        copy = self.assert_saved(result, users + "\\Documents", documents, since)
        # backup.js made it: no fallback to a plain copy of a file being written.
        self.assertEqual(app.log_lines(), [])
        books = self.check_copy(copy)
        self.assertEqual(books["integrity"], "ok")
        self.assertEqual(books["rows"], books["max_id"], "the copy is not one moment of the books")
        # Two sample entries, then what was posted by the start, and at most one in flight.
        self.assertGreaterEqual(books["rows"], 2 + at_start)
        self.assertLessEqual(books["rows"], 2 + at_end + 1)


class PlainCopyWhileTheServerWrites(BackupTest):
    """backup.js is gone, so the launcher copies the books itself while the server
    commits entries posted by a writer."""

    def live_books(self):
        """A server on books of some megabytes where the pages of the entries and of
        their three indexes lie all over the file, between other data: every post
        then changes pages far apart, and a copy that a post tears shows it."""
        app = self.install(runtime="node")
        os.remove(os.path.join(app.dir, "backup.js"))
        path = self.make_books(app, rows=0)
        with sqlite3.connect(path) as db:
            for column in ("date", "description", "amount_cents"):
                db.execute(f"CREATE INDEX entries_by_{column} ON entries({column})")
            db.execute("CREATE TABLE attachments(id INTEGER PRIMARY KEY, data BLOB)")
            for _ in range(ROWS // 500):
                db.executemany(
                    "INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                    [random_entry() for _ in range(500)])
                db.executemany("INSERT INTO attachments(data) VALUES (?)",
                               [(os.urandom(1 << 16),) for _ in range(15)])
        db.close()
        documents = self.temp("Documents")
        self.redirect_documents(documents)
        return app, self.start_server(app), documents

    def made(self, documents):
        folder = os.path.join(documents, BACKUPS)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_every_copy_confirmed_is_one_whole_moment_of_the_books(self):
        app, port, documents = self.live_books()
        writer = self.start_writer(port, threads=3, bursts=True)
        saved = []
        for _ in range(3):
            before, at_click = self.made(documents), writer.posted
            # Posts while the first two tries copy, then a pause for a later one.
            writer.burst(120)
            log_lines = len(app.log_lines())
            pause = threading.Thread(target=lambda: winehost.wait_until(
                lambda: len(app.log_lines()) > log_lines, 60, 0.01) and writer.burst(1.5))
            pause.start()
            since = datetime.datetime.now()
            result = self.backup(app)
            pause.join()
            at_end = writer.posted
            new = [f for f in self.made(documents) if f not in before]
            copy = self.assert_saved(result, self.wine.winpath(documents), documents, since)
            self.assertEqual(new, [os.path.basename(copy)])
            books = self.check_copy(copy)
            self.assertEqual(books["integrity"], "ok", copy)
            self.assertEqual(books["rows"], books["max_id"], "the copy is not one moment")
            # Every entry committed before the click, and at most one more in flight each.
            self.assertGreaterEqual(books["rows"], ROWS + at_click)
            self.assertLessEqual(books["rows"], ROWS + at_end + 2)
            saved.append(books["rows"])
        writer.stop()
        self.assertEqual(writer.errors, [])
        self.assertGreater(writer.posted, 3 * 20, "the writer hardly wrote")
        # The first try of each met the writer; a later one found the books at rest.
        log = app.log_lines()
        self.assertEqual(log, [SCRIPT_FAILED] * 3, log)

    def test_writer_that_never_pauses_gets_the_failure_box(self):
        app, port, documents = self.live_books()
        writer = self.start_writer(port, threads=2)
        at_click = writer.posted
        result = self.backup(app)
        at_end = writer.posted
        writer.stop()
        self.assertEqual(writer.errors, [])
        # Several posts a second the whole time the launcher tried.
        self.assertGreater(at_end - at_click, 20)
        self.assertEqual(result, (0, failed_box(self.wine.winpath(documents), IN_USE), []))
        self.assertEqual(self.made(documents), [], "no file with a backup's name, nor a part of one")
        log = app.log_lines()
        self.assertEqual(log[0], SCRIPT_FAILED)
        self.assertIn(log[1:], [[GAVE_UP + "app.db-journal held a write in progress"],
                                [GAVE_UP + "app.db changed while it was copied"]])


class Backup(BackupTest):
    def test_copy_goes_to_the_documents_folder_whatever_its_name(self):
        unicode_docs = "Mes Dökümente ñ 文档"
        cases = [
            # (install folder, Documents in the registry, USERPROFILE, backup.js kept)
            ("Velmo Books", "Other Documents", None, True),
            ("Velmo Bøøks Ünï", unicode_docs, None, True),
            # A Documents folder that is not there: the profile's Documents instead.
            ("Velmo Books", "not there", "Prøfïl Ñame", True),
            # No script: a plain copy, byte for byte, through the same names.
            ("Velmo Bøøks Ünï", unicode_docs, None, False),
        ]
        for folder, docs, profile, script in cases:
            with self.subTest(folder=folder, documents=docs, profile=profile, script=script):
                app = Install(runtime="node", folder=folder)
                try:
                    if not script:
                        os.remove(os.path.join(app.dir, "backup.js"))
                    source = self.make_books(app)
                    root = self.temp()
                    self.redirect_documents(os.path.join(root, docs))
                    env = {}
                    if profile:
                        expected = os.path.join(root, profile, "Documents")
                        os.makedirs(os.path.join(root, profile))
                        env["USERPROFILE"] = self.wine.winpath(os.path.join(root, profile))
                    else:
                        expected = os.path.join(root, docs)
                        os.makedirs(expected)

                    since = datetime.datetime.now()
                    copy = self.assert_saved(self.backup(app, env), self.wine.winpath(expected),
                                             expected, since)
                    if script:
                        self.assertEqual(app.log_lines(), [])
                        self.assertEqual(self.check_copy(copy),
                                         {"integrity": "ok", "rows": 3, "max_id": 3})
                    else:
                        # The exit status is node's own for a missing script.
                        self.assertEqual(app.log_lines(), [SCRIPT_FAILED])
                        with open(copy, "rb") as a, open(source, "rb") as b:
                            self.assertEqual(a.read(), b.read())
                finally:
                    app.close()

    def test_books_that_cannot_be_copied_are_reported(self):
        cases = [
            # (books, backup.js kept, box, log)
            (b"", True, NOT_COPIED, [SCRIPT_FAILED]),
            (b"", False, NOT_COPIED, [SCRIPT_FAILED]),
            (None, True, ("information", "No books found in {data}. Nothing to back up."), []),
        ]
        for books, script, box, log in cases:
            with self.subTest(books=books, script=script):
                app = Install(runtime="node")
                try:
                    if not script:
                        os.remove(os.path.join(app.dir, "backup.js"))
                    if books is not None:
                        os.makedirs(app.data)
                        with open(os.path.join(app.data, "app.db"), "wb") as f:
                            f.write(books)
                    documents = self.temp("Documents")
                    self.redirect_documents(documents)

                    rc, shown, calls = self.backup(app)
                    if books is not None:
                        box = failed_box(self.wine.winpath(documents), box)
                    self.assertEqual(shown, (box[0], box[1].format(data=app.win("data"))))
                    self.assertEqual(rc, 0)
                    self.assertEqual(calls, [], "explorer shown a copy that failed")
                    self.assertEqual(app.log_lines(), log)
                    if books is None:
                        self.assertEqual(os.listdir(documents), [])
                finally:
                    app.close()

    def test_backup_beside_a_running_launcher_runs_in_its_own_process(self):
        app = self.install()
        books, documents = self.plain_books(app, b"books that only need copying\0\1\2")

        # A server stand-in that neither listens nor ends: the primary stays quiet.
        primary = app.start("--background", env={"STANDIN_EXIT_MS": "forever"})
        self.assertTrue(app.wait_tray())
        # Nothing more is logged once the server has started (or port 3001 was taken
        # by someone else, when it never starts).
        app.wait_log("server started pid", 15)
        lines = app.log_lines()

        # The stand-in as backup.js fails, so the launcher's own copy is used.
        since = datetime.datetime.now()
        copy = self.assert_saved(self.backup(app, {"STANDIN_EXIT_CODE": "1"}),
                                 self.wine.winpath(documents), documents, since)
        with open(copy, "rb") as a, open(books, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(app.log_lines(), lines + [SCRIPT_FAILED])
        self.assertIsNone(primary.poll(), "the primary ended")
        self.assertTrue(app.wait_tray(0), "the primary's tray icon is gone")
