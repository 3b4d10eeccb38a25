"""Updates from a feed, end to end: a launcher built for the test with a feed on the
loopback and a throwaway key, a feed served from here, the menu worked as a person
does, and what is refused never started and never left on the disk."""

import datetime
import http.server
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import LAUNCHER, Installed

import registry  # noqa: E402
import winehost  # noqa: E402
from install import STANDIN, Install, wait_port  # noqa: E402
from setup_build import REPO, version  # noqa: E402
from update_build import (FEED, FEED_PORT, KEY, OTHER_KEY, Authority, builds,  # noqa: E402
                          newer_version)

PUBLISH = os.path.join(REPO, "scripts", "publish.sh")
NOTE = "Backups of large books are faster."
POLICY = r"HKCU\Software\Policies\Velmo Books"
SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_SCRIPT_EXIT": "backup.js=1"}
SETUP_URL = f"http://127.0.0.1:{FEED_PORT}/setup.exe"


class Feed:
    """The update feed: an HTTP server on 127.0.0.1 in the test's network namespace,
    answering from `files` ({path: bytes}) and noting each request's path and
    User-Agent. A path in `silent` gets no answer at all, one in `stalled` its
    headers and half its body, until the feed closes."""

    def __init__(self, files=None, silent=(), stalled=()):
        self.files = dict(files or {})
        self.requests = []
        self.closing = threading.Event()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append((self.path, self.headers.get("User-Agent"),
                                      sorted(k.lower() for k in self.headers.keys())))
                if self.path in silent:
                    feed.closing.wait()
                    return
                body = feed.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                if self.path in stalled:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    feed.closing.wait()
                    return
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", FEED_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def sign(text, key=KEY):
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=text,
                          capture_output=True, check=True).stdout


def manifest(ver, body, url=SETUP_URL, size=None, expires_in=30, note=NOTE):
    import hashlib
    today = datetime.datetime.now(datetime.timezone.utc).date()
    return (f"version={ver}\nurl={url}\nsize={len(body) if size is None else size}\n"
            f"sha256={hashlib.sha256(body).hexdigest()}\nreleased={today - datetime.timedelta(1)}\n"
            f"expires={today + datetime.timedelta(expires_in)}\nnote={note}\n").encode()


def served(text, body, key=KEY):
    return {"/feed.txt": text, "/feed.txt.sig": sign(text, key), "/setup.exe": body}


def setup_name(ver):
    return f"Velmo Books Setup {ver}.exe"


def setup_runs(app, ver):
    """The records of the stand-in "setup" of that version that ran (it names them
    in lower case)."""
    return app.started(setup_name(ver).lower())


def make_books(folder):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "app.db")
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, description TEXT)")
        db.executemany("INSERT INTO entries(description) VALUES (?)",
                       [(f"entry {i}",) for i in range(50)])
    db.close()
    with open(path, "rb") as f:
        return f.read()


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.built = builds()

    def setUp(self):
        self.wine = winehost.session()
        user = self.wine.user_dir()
        self.updates = os.path.join(user, "AppData", "Local", "Velmo Books", "Updates")
        self.backups = os.path.join(user, "Documents", "Velmo Books Backups")
        shutil.rmtree(self.updates, ignore_errors=True)
        self.addCleanup(shutil.rmtree, os.path.dirname(self.updates), True)
        before = set(os.listdir(self.backups)) if os.path.isdir(self.backups) else set()

        def remove_backups():
            if os.path.isdir(self.backups):
                for name in set(os.listdir(self.backups)) - before:
                    path = os.path.join(self.backups, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        self.addCleanup(remove_backups)
        self.assertTrue(winehost.wait_until(lambda: not winehost.port_open(), 15))

    def downloads(self):
        """What lies in the update folder besides the launcher's record."""
        if not os.path.isdir(self.updates):
            return []
        return sorted(set(os.listdir(self.updates)) - {"updates.txt"})

    def new_backups(self, since):
        """The backups made by hand (not the automatic ones) since then."""
        if not os.path.isdir(self.backups):
            return []
        return sorted(name for name in set(os.listdir(self.backups)) - since
                      if os.path.isfile(os.path.join(self.backups, name)))

    def backups_now(self):
        return set(os.listdir(self.backups)) if os.path.isdir(self.backups) else set()

    def launcher_install(self, exe=None):
        """A launcher of the test build in a folder of its own, with the stand-in."""
        app = Install()
        self.addCleanup(app.close)
        shutil.copy(exe or self.built["launcher"], app.exe)
        return app

    def start(self, app, *args):
        env = app.browser_env()
        env.update(SERVER)
        app.spawn(*args, env=env)
        self.assertTrue(app.wait_tray(), app.log())

    def wait_lines(self, app, before, timeout=60):
        """The log lines written since `before` lines, once there is one."""
        winehost.wait_until(lambda: len(app.log_lines()) > before, timeout)
        return app.log_lines()[before:]


class RefusedUpdates(UpdateTest):
    def test_what_fails_a_check_is_deleted_and_nothing_is_started(self):
        app = self.launcher_install()
        self.start(app, "--background")
        # The first check, soon after the start, finds no feed: one line, no box.
        self.assertTrue(app.wait_log("update check: the feed " + FEED +
                                     " did not answer with a manifest: ", 60), app.log())
        self.assertEqual([line for line in app.log_lines() if "update" in line], [
            line for line in app.log_lines() if line.startswith("update check: the feed ")])

        setup = open(STANDIN, "rb").read()  # what would record its start, were it started
        newer, current = newer_version(), version()
        good = manifest(newer, setup)
        one_byte = bytearray(good)
        one_byte[good.index(b"size=") + 5] ^= 1
        changed_setup = bytearray(setup)
        changed_setup[len(setup) // 2] ^= 1
        cases = [
            ("garbage", {"/feed.txt": b"<html>no feed here</html>",
                         "/feed.txt.sig": b"<html>"},
             "update check: refused the manifest: its signature is no ECDSA signature"),
            ("the manifest with one byte changed",
             dict(served(good, setup), **{"/feed.txt": bytes(one_byte)}),
             "update check: refused the manifest: its signature is not made with a key of ours"),
            ("signed by another key", served(good, setup, OTHER_KEY),
             "update check: refused the manifest: its signature is not made with a key of ours"),
            ("an older version", served(manifest("1.0", setup), setup),
             f"update check: {current} is up to date (the feed offers 1.0)"),
            ("the same version", served(manifest(current, setup), setup),
             f"update check: {current} is up to date (the feed offers {current})"),
            ("expired", served(manifest(newer, setup, expires_in=0), setup),
             "update check: refused the manifest: it expired on "),
            ("the setup with one byte changed", served(good, bytes(changed_setup)),
             f"update {newer}: refused the download: its SHA-256 is not the manifest's; "
             "it was deleted"),
            ("a longer download", served(good, setup + b"\0"),
             f"update {newer}: refused the download: more bytes came than the manifest's "
             f"{len(setup)}; it was deleted"),
            ("a shorter download", served(good, setup[:-1]),
             f"update {newer}: refused the download: {len(setup) - 1} bytes came, the manifest "
             f"says {len(setup)}; it was deleted"),
        ]
        with Feed() as feed:
            for what, files, logged in cases:
                with self.subTest(what):
                    feed.files = files
                    before = len(app.log_lines())
                    app.menu(-2)  # Check for updates, right above Stop and exit
                    lines = self.wait_lines(app, before)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(logged), lines)
                    self.assertEqual(self.downloads(), [])
            # An ordinary request: the version in the User-Agent, no cookie, no credentials.
            self.assertTrue(feed.requests)
            for path, agent, headers in feed.requests:
                self.assertEqual(agent, f"Velmo Books/{current}")
                self.assertFalse({"cookie", "authorization"} & set(headers), headers)
        self.assertEqual(setup_runs(app, newer), [], "a refused setup was started")
        self.assertTrue(app.no_box(), "a refusal showed a box")


class SlowFeed(UpdateTest):
    def test_a_feed_that_never_answers_is_given_up_and_a_click_meanwhile_is_answered(self):
        app = self.launcher_install()
        with Feed(silent={"/feed.txt"}) as feed:
            self.start(app, "--background")
            # The first check, soon after the start, waits for an answer that never comes.
            self.assertTrue(winehost.wait_until(lambda: feed.requests, 60), app.log())
            time.sleep(6)
            app.menu(-2)  # Check for updates
            self.assertTrue(app.wait_log("update check: asked for while a check runs (for "),
                            app.log())
            self.assertTrue(app.wait_log(f"update check: the feed {FEED} did not answer with a "
                                         "manifest: ", 60), app.log())
            line = [l for l in app.log_lines() if "did not answer with a manifest" in l][0]
            self.assertIn("timed out", line)
            self.assertEqual(len(feed.requests), 1, "the click made no check of its own")

    def test_a_download_cut_off_by_stop_leaves_nothing_and_one_left_goes_at_the_next_start(self):
        app = self.launcher_install()
        setup = open(STANDIN, "rb").read()
        partial = os.path.join(self.updates, "download.partial")
        with Feed(served(manifest(newer_version(), setup), setup), stalled={"/setup.exe"}):
            self.start(app, "--background")
            self.assertTrue(winehost.wait_until(lambda: os.path.exists(partial), 60), app.log())
            self.assertEqual(app.run("--stop").returncode, 0)
            self.assertTrue(winehost.wait_until(lambda: not os.path.exists(partial), 15),
                            "the part of the download stayed after the launcher ended")
        # One that a power cut left is removed at the next start.
        with open(partial, "wb") as f:
            f.write(setup[:100])
        self.start(app, "--background")
        self.assertTrue(app.wait_log("left by a download that was cut off", 30), app.log())
        self.assertFalse(os.path.exists(partial))
        self.assertEqual(app.run("--stop").returncode, 0)


class NoLoop(UpdateTest):
    def test_an_install_that_leaves_the_old_version_running_is_not_offered_again_on_its_own(self):
        app = self.launcher_install()
        books = make_books(app.data)
        newer = newer_version()
        # The "setup" records its start and ends at once, leaving this version in place.
        setup = open(STANDIN, "rb").read()
        before = self.backups_now()
        with Feed(served(manifest(newer, setup), setup)) as feed:
            self.start(app, "--background")
            self.assertTrue(app.wait_log(f"update {newer} is ready to install (told in a balloon)",
                                         60), app.log())
            self.assertEqual(self.downloads(), [setup_name(newer)])
            app.menu(-2)  # Install update, right above Stop and exit
            icon, text = app.box(press="yes")
            self.assertEqual(text, (
                f"Install Velmo Books {newer} now?\n\n{NOTE}\n\nVelmo Books closes for a moment "
                "while the update installs and then opens again. Your books are backed up "
                "first."))
            self.assertTrue(winehost.wait_until(lambda: setup_runs(app, newer), 30),
                            app.log())
            self.assertTrue(setup_runs(app, newer)[0]["cmdline"].endswith(" /S /OPEN"))
            self.assertTrue(app.wait_log(f"update {newer}: the setup ended without stopping this "
                                         "launcher"))
            made = self.new_backups(before)
            self.assertEqual(len(made), 1, "the books are backed up before the setup starts")
            with open(os.path.join(self.backups, made[0]), "rb") as f:
                self.assertEqual(f.read(), books)

            # Turned off by the policy value while the launcher runs: the click on
            # "Install update" reads it, and installs nothing.
            registry.restore_later(self, POLICY, "DisableUpdates")
            registry.set_value(POLICY, "DisableUpdates", registry.REG_DWORD, "1")
            app.menu(-2)  # Install update, still in the menu
            icon, text = app.box()
            self.assertEqual(text, "The update was not installed: a policy setting on this "
                             f"computer turns off updates of Velmo Books. Velmo Books {version()} "
                             "goes on as before.")
            self.assertTrue(app.wait_log(f"update {newer}: not installed: updates are turned off "
                                         "by policy"))
            self.assertEqual(len(setup_runs(app, newer)), 1)
            self.assertEqual(app.run("--stop").returncode, 0)

            # Turned off at the start: no check, no request at all, and the log says so.
            asked = len(feed.requests)
            self.start_next_day(app)
            self.assertTrue(app.wait_log(r"updates: turned off by policy (HKEY_CURRENT_USER"
                                         r"\Software\Policies\Velmo Books\DisableUpdates is not "
                                         "0)"), app.log())
            self.assertFalse(winehost.wait_until(lambda: len(feed.requests) > asked, 15),
                             "a check ran though the policy turns updates off")
            self.assertEqual(app.run("--stop").returncode, 0)
            registry.delete_value(POLICY, "DisableUpdates")

            # The next day's first start: ready again, but no balloon for it, and the
            # menu item stays.
            self.start_next_day(app)
            self.assertTrue(app.wait_log(f"update {newer} did not install: {version()} still "
                                         "runs after its setup"))
            self.assertTrue(app.wait_log(
                f"update {newer} is ready to install; not offered again on its own: its install "
                f"failed before ({version()} still runs after its setup)", 60), app.log())
            app.menu(-2)
            self.assertIsNotNone(app.box(press="no"), "the menu item is there")
            self.assertEqual(len(setup_runs(app, newer)), 1)

    def start_next_day(self, app):
        """Starts the launcher as on the next day: the day of the last check forgotten."""
        record = os.path.join(self.updates, "updates.txt")
        with open(record) as f:
            kept = [line for line in f if not line.startswith("checked-on-day\t")]
        with open(record, "w") as f:
            f.writelines(kept)
        self.start(app, "--background")


class GoodUpdate(UpdateTest):
    def test_the_builds_with_a_feed_load_their_dlls_as_the_release_does(self):
        # Late, from System32: the checks and downloads of these tests go the
        # release's way, with no WinHTTP nor signature DLL in the import table.
        sys.path.insert(0, os.path.join(REPO, "tests", "resources"))
        import check_pe
        for name in ("launcher", "newer"):
            with open(self.built[name], "rb") as f:
                pe = check_pe.PE(f.read())
            imported = [dll.lower() for dll in pe.imports()]
            for dll in check_pe.LATE_DLLS:
                self.assertNotIn(dll, imported, name)
            kernel32 = pe.imported_functions()["kernel32.dll"]
            for function in ("SetDefaultDllDirectories", "SetDllDirectoryW", "LoadLibraryExW"):
                self.assertIn(function, kernel32, name)

    def test_a_newer_version_installs_after_the_click_and_the_program_opens_again(self):
        app = Installed(self, self.built["setup"])
        self.assertEqual(app.install(), 0)
        books = make_books(app.data)
        newer = newer_version()
        setup_file = self.built["newer_setup"]
        folder = tempfile.mkdtemp(prefix="velmo-feed-")
        self.addCleanup(shutil.rmtree, folder, True)
        text_file = os.path.join(folder, "feed.txt")
        out = subprocess.run([PUBLISH, setup_file, KEY, "--url", SETUP_URL, "--note", NOTE,
                              "--out", text_file], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        files = {"/feed.txt": open(text_file, "rb").read(),
                 "/feed.txt.sig": open(text_file + ".sig", "rb").read(),
                 "/setup.exe": open(setup_file, "rb").read()}
        before = self.backups_now()
        with Feed(files):
            env = app.browser_env()
            env.update(SERVER)
            app.launch("--background", env=env)
            self.assertTrue(wait_port(True, 60))
            self.assertTrue(app.wait_log(f"update {newer} is ready to install (told in a balloon)",
                                         60), app.log())
            self.assertEqual(app.started("msedge.exe"), [], "--background opens no window")
            app.choose_by_hand(2)  # Install update, right above Stop and exit
            icon, text = app.box(press="yes")
            self.assertTrue(text.startswith(f"Install Velmo Books {newer} now?"), text)

            self.assertTrue(app.wait_log(f"launcher {newer} started ()", 120), app.log())
            self.assertTrue(winehost.wait_until(lambda: app.started("msedge.exe"), 90),
                            "the program window did not open again")
            self.assertIn(f"update {newer} installed: {newer} runs", app.log_lines())
            self.assertEqual(app.read("data", "app.db", binary=True), books)
            made = self.new_backups(before)
            self.assertEqual(len(made), 1)
            with open(os.path.join(self.backups, made[0]), "rb") as f:
                self.assertEqual(f.read(), books)
            # Once the new version has answered, its setup goes.
            self.assertTrue(app.wait_log(f"updates: removed the setup of {newer} from ", 60),
                            app.log())
            self.assertEqual(self.downloads(), [])
            self.assertEqual(app.run("--stop").returncode, 0)


class Authenticode(UpdateTest):
    def test_a_signed_launcher_takes_only_a_setup_signed_with_its_own_certificate(self):
        from test_signing import certificate
        folder = tempfile.mkdtemp(prefix="velmo-certs-")
        self.addCleanup(shutil.rmtree, folder, True)
        ours = certificate(folder, "ours", "codeSigning")
        theirs = certificate(folder, "theirs", "codeSigning")

        def signed(path, cert, name):
            out = os.path.join(folder, name)
            subprocess.run(["osslsigncode", "sign", "-certs", cert[0], "-key", cert[1], "-n",
                            "Velmo Books", "-h", "sha256", "-in", path, "-out", out],
                           check=True, capture_output=True)
            return out

        app = self.launcher_install(signed(self.built["launcher"], ours, "launcher.exe"))
        newer = newer_version()
        self.start(app, "--background")
        self.assertTrue(app.wait_log("update check: the feed ", 60), app.log())
        ours_setup = open(signed(STANDIN, ours, "ours.exe"), "rb").read()
        # Changed after signing, in the middle of the signed image.
        changed = bytearray(ours_setup)
        changed[len(changed) // 3] ^= 1
        cases = [
            ("unsigned", open(STANDIN, "rb").read(),
             "refused the download: it is not signed, and this launcher is"),
            ("another certificate", open(signed(STANDIN, theirs, "theirs.exe"), "rb").read(),
             "refused the download: it is signed by Velmo Books test theirs, not by this "
             "launcher's publisher"),
            ("changed after signing", bytes(changed), "refused the download: its signature is "
             "not valid (WinVerifyTrust 0x80096010)"),
            ("the same certificate", ours_setup, "is ready to install (told in a balloon)"),
        ]
        with Feed() as feed:
            for what, setup, logged in cases:
                with self.subTest(what):
                    feed.files = served(manifest(newer, setup), setup)
                    before = len(app.log_lines())
                    app.menu(-2)  # Check for updates
                    lines = self.wait_lines(app, before)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(logged, lines[0])
        self.assertEqual(self.downloads(), [setup_name(newer)])
        self.assertEqual(setup_runs(app, newer), [])

    def test_a_renewed_certificate_of_the_same_publisher_is_taken_and_no_other(self):
        folder = tempfile.mkdtemp(prefix="velmo-authority-")
        self.addCleanup(shutil.rmtree, folder, True)
        ours, theirs = Authority(folder, "ours"), Authority(folder, "theirs")
        subject = "/O=Velmo Books test/CN=Velmo Books"
        current = ours.issue("current", subject, days_ago=2)
        older = ours.issue("older", subject, days_ago=3)
        renewed = ours.issue("renewed", subject, days_ago=1)
        # The same name shown, in another subject: only the subject's bytes tell.
        stranger = ours.issue("stranger", "/O=Someone Else/CN=Velmo Books", days_ago=1)
        elsewhere = theirs.issue("elsewhere", subject, days_ago=1)

        def signed(path, cert, name):
            out = os.path.join(folder, name)
            subprocess.run(["osslsigncode", "sign", "-certs", cert[0], "-key", cert[1], "-n",
                            "Velmo Books", "-h", "sha256", "-in", path, "-out", out],
                           check=True, capture_output=True)
            return open(out, "rb").read()

        launcher = os.path.join(folder, "launcher.exe")
        with open(launcher, "wb") as f:
            f.write(signed(self.built["launcher"], current, "signed-launcher.exe"))
        app = self.launcher_install(launcher)
        newer = newer_version()
        self.start(app, "--background")
        self.assertTrue(app.wait_log("update check: the feed ", 60), app.log())
        by = "refused the download: it is signed by Velmo Books"
        cases = [
            ("another subject", signed(STANDIN, stranger, "stranger.exe"),
             by + ", not by this launcher's publisher"),
            ("another root", signed(STANDIN, elsewhere, "elsewhere.exe"),
             by + " with a certificate that does not lead up to this launcher's own root"),
            ("an older certificate", signed(STANDIN, older, "older.exe"),
             by + " with a certificate older than this launcher's"),
            ("the renewed certificate", signed(STANDIN, renewed, "renewed.exe"),
             "is ready to install (told in a balloon)"),
        ]
        with Feed() as feed:
            for what, setup, logged in cases:
                with self.subTest(what):
                    feed.files = served(manifest(newer, setup), setup)
                    before = len(app.log_lines())
                    app.menu(-2)  # Check for updates
                    lines = self.wait_lines(app, before)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(logged, lines[0])
        self.assertEqual(self.downloads(), [setup_name(newer)])
        self.assertEqual(setup_runs(app, newer), [])


if __name__ == "__main__":
    unittest.main()
