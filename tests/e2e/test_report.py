"""The problem report of the real executable: chosen with the pointer from the tray menu
while the real server runs, and "--report" while the server cannot start. Python's
zipfile reads what it saved; the summary names the versions, who answers on the port and
the backups; neither the profile folder nor the books are in it.

The launcher is installed where its setup puts it, inside the profile
(%LOCALAPPDATA%\\Programs), so that its folders, its log and the server's lines all name
the profile. A stand-in explorer.exe first on its PATH records how the zip is shown.
"""

import ntpath
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import zipfile

import registry
import winehost
from install import DRIVER, REPO, STANDIN, InstallTest, processes, wait_port

with open(os.path.join(REPO, "VERSION")) as _f:
    VERSION = _f.read().strip()
NODE_VERSION = "22.21.1"  # pinned in scripts/setup.sh
NAMES = ["summary.txt", "launcher.log", "server.log", "server-errors.log"]
SAVED = re.compile(r"Problem report saved:\n(.*\\Velmo Books problem report \d{8}-\d{6}\.zip)\n\n"
                   r"It holds the program's logs and settings, but not your books\.\n\n"
                   r"Please send this file to support@velmobooks\.com\.")
BOOKS_MARK = "Rechnung Nr. 4711 an Müller"


class ReportTest(InstallTest):
    runtime = "node"

    def setUp(self):
        super().setUp()
        # Where the setup installs: %LOCALAPPDATA%\Programs, inside the profile.
        wine = self.app.wine
        self.profile_win = "C:\\users\\" + os.path.basename(wine.user_dir())
        programs = os.path.join(wine.user_dir(), "AppData", "Local", "Programs")
        if not os.path.isdir(programs):
            os.makedirs(programs)
            # The session outlives the test: the setup's tests check that nothing made it.
            self.addCleanup(shutil.rmtree, programs, True)
        folder = tempfile.mkdtemp(prefix="Velmo Books ", dir=programs)
        os.rmdir(folder)
        shutil.move(self.app.dir, folder)
        self.app.dir, self.app.exe = folder, os.path.join(folder, "Velmo Books.exe")
        self.app.data = os.path.join(folder, "data")
        self.addCleanup(shutil.rmtree, folder, True)
        # Books with a mark that no report may hold, and a log that names the profile.
        os.makedirs(self.app.data)
        with sqlite3.connect(os.path.join(self.app.data, "app.db")) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, "
                       "description TEXT, amount_cents INTEGER)")
            db.execute("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                       ("2024-03-01", BOOKS_MARK, 4711))
        db.close()
        with open(os.path.join(self.app.data, "launcher.log"), "w") as f:
            f.write(f"2026-01-02 03:04:05 backup failed: create {self.profile_win}\\Documents"
                    "\\x: Access denied.\n")
        # Documents with backups of its own, and the stand-in explorer.
        self.documents = self.temp("Documents")
        backups = os.path.join(self.documents, "Velmo Books Backups")
        os.makedirs(backups)
        shutil.copy(os.path.join(self.app.data, "app.db"),
                    os.path.join(backups, "velmo-books-20260101-101010.db"))
        with open(os.path.join(backups, "velmo-books-20260102-101010.db"), "wb") as f:
            f.write(b"not a database at all")
        self.redirect("Personal", self.documents)
        self.records = self.temp("records")
        shutil.copy(STANDIN, os.path.join(self.records, "explorer.exe"))

    def temp(self, name):
        root = tempfile.mkdtemp(prefix="velmo-report-")
        self.addCleanup(shutil.rmtree, root, True)
        path = os.path.join(root, name)
        os.makedirs(path)
        return path

    def redirect(self, name, folder):
        for key in (registry.SHELL_FOLDERS, registry.USER_SHELL_FOLDERS):
            registry.restore_later(self, key, name)
        registry.set_value(registry.USER_SHELL_FOLDERS, name, registry.REG_EXPAND_SZ,
                           self.app.wine.winpath(folder))

    def env(self):
        w = self.app.wine
        return {"PATH": f"{w.winpath(self.records)};C:\\windows\\system32;C:\\windows",
                "STANDIN_RECORD_DIR": w.winpath(self.records),
                "HTTPS_PROXY": "http://ana:hunter2@proxy.example:8080"}

    def saved(self, box):
        """The report's Linux path, from the box that tells where it is."""
        self.assertIsNotNone(box, "no box")
        self.assertEqual(box[0], "information", box)
        m = SAVED.fullmatch(box[1])
        self.assertIsNotNone(m, box[1])
        path = self.app.wine.unixpath(m.group(1))
        self.assertTrue(os.path.isfile(path), path)
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        self.assertTrue(winehost.wait_until(lambda: self.explorer_calls(), 15))
        self.assertEqual(self.explorer_calls(), [["/select," + m.group(1)]])
        return path

    def explorer_calls(self):
        from test_backup import command_line_args
        found = []
        for f in sorted(os.listdir(self.records)):
            if f.startswith("explorer.exe-"):
                with open(os.path.join(self.records, f), encoding="utf-8") as r:
                    line = next(l for l in r.read().splitlines() if l.startswith("cmdline="))
                found.append(command_line_args(line[len("cmdline="):])[1:])
        return found

    def read_report(self, path):
        """{name: text} of the zip, read by Python's zipfile, checked whole."""
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip(), "a file of the zip is damaged")
            infos = z.infolist()
            self.assertEqual(sorted(i.filename for i in infos), sorted(NAMES))
            for i in infos:
                self.assertTrue(i.flag_bits & 0x800, f"{i.filename}: names not flagged UTF-8")
                self.assertIn(i.compress_type, (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED))
            raw = {i.filename: z.read(i) for i in infos}
        # Nothing of the books, in any file of the report, nor the key to them.
        key = self.app.read("data", "access-key.txt").strip().encode()
        for name, data in raw.items():
            for mark in (BOOKS_MARK.encode(), b"SQLite format 3", b"not a database at all",
                         b"hunter2", b"proxy.example", *([key] if key else [])):
                self.assertNotIn(mark, data, f"{mark!r} in {name}")
        texts = {name: data.decode("utf-8") for name, data in raw.items()}
        # The profile folder, in none of its spellings.
        user = os.path.basename(self.app.wine.user_dir()).lower()
        for name, text in texts.items():
            flat = re.sub(r"[\\/]+", "/", text.lower())
            self.assertNotIn(f"users/{user}", flat, f"the profile folder in {name}")
        return texts

    def check_summary(self, summary, newest_backup="none"):
        """The summary's lines, once the lines every report has are checked; the
        newest good backup's line begins with `newest_backup`."""
        lines = summary.split("\r\n")
        folder = "%USERPROFILE%\\AppData\\Local\\Programs\\" + os.path.basename(self.app.dir)
        for line in (f"  version: {VERSION}", f"  install folder: {folder}",
                     f"  data folder: {folder}\\data",
                     "  proxy variables in the environment (names only): HTTPS_PROXY"):
            self.assertIn(line, lines, summary)
        newest = [l for l in lines if l.startswith("  newest good backup: ")]
        self.assertEqual(len(newest), 1, summary)
        self.assertTrue(newest[0].startswith("  newest good backup: " + newest_backup), newest)
        for pattern in (r"  Windows: 10\.0 build \d+", r"  Wine: \d+\.\d+.*",
                        rf"  file version: {re.escape(NODE_VERSION)}\.0",
                        r"  file: [\d,]+ bytes .*, last written \d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
                        r"  install folder's drive: [\d,]+ bytes .* free",
                        r"  velmo-books-20260102-101010\.db  21 bytes  \d{4}-.*",
                        r"  velmo-books-20260101-101010\.db  [\d,]+ bytes .*"):
            self.assertTrue(any(re.fullmatch(pattern, l) for l in lines), f"{pattern}\n{summary}")
        return lines


class ReportFromTheMenu(ReportTest):
    def test_report_chosen_with_the_pointer_while_the_server_runs(self):
        env = self.app.browser_env()
        env.update(self.env())
        self.app.spawn("--background", env=env)
        self.assertTrue(self.app.wait_tray(), self.app.log())
        self.assertTrue(wait_port(True, 60), self.app.read("data", "server-errors.log"))
        self.assertTrue(self.app.wait_log("server started pid"))
        # A backup made beside the running server: checked, so the newest good one.
        backup = self.app.spawn("--backup", env=self.env())
        icon, text = self.app.box(timeout_ms=60000)
        self.assertEqual(icon, "information", text)
        made = re.match(r"Backup saved:\n(.*\.db)\n", text)
        self.assertIsNotNone(made, text)
        self.assertTrue(winehost.wait_until(
            lambda: backup not in [pid for pid, _, _ in processes(self.app)], 30))
        for f in os.listdir(self.records):
            if f.startswith("explorer.exe-"):
                os.remove(os.path.join(self.records, f))

        self.app.choose_by_hand(2)  # "Save a problem report", just above "Stop and exit"
        path = self.saved(self.app.box(timeout_ms=30000))
        texts = self.read_report(path)
        # The newest good backup: that one, or an automatic one made after it.
        lines = self.check_summary(texts["summary.txt"], made.group(1)[:3])
        newest = next(l for l in lines if l.startswith("  newest good backup: "))
        named = newest[len("  newest good backup: "):].split(" (made ")[0]
        self.assertTrue(os.path.isfile(self.app.wine.unixpath(named)), newest)
        if named != made.group(1):
            self.assertIn("\\Automatic\\", named)
            self.assertGreater(ntpath.basename(named), ntpath.basename(made.group(1)), newest)
        self.assertIn("  quick check: passes", lines)
        self.assertFalse([l for l in lines if l.startswith("  access key")],
                         "the sample server asks for the key")
        # Wine never names a listener's process: the launcher says what it knows.
        server_pid = self.app.server_pids()[0]
        self.assertIn("  127.0.0.1:3001: answers; Windows does not say which program listens "
                      f"(this launcher runs its server as process {server_pid})", lines)
        self.assertIn("  [::1]:3001: this launcher, which passes it on to its server", lines)
        self.assertIn("backup failed: create %USERPROFILE%\\Documents\\x", texts["launcher.log"])
        # The server names the books' path in its own lines: the profile is hidden there too.
        server = texts["server.log"] + texts["server-errors.log"]
        self.assertIn("%USERPROFILE%\\AppData\\Local\\Programs\\", server)
        self.assertTrue(any(l.startswith("  server-errors.log: whole, ") for l in lines), lines)
        self.assertTrue(os.path.basename(path).startswith("Velmo Books problem report "))
        self.assertEqual(os.path.realpath(os.path.dirname(path)),
                         os.path.realpath(os.path.join(self.app.wine.user_dir(), "Desktop")))
        # The launcher goes on: its menu still stops it.
        self.app.menu(-1)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))


class ReportMode(ReportTest):
    def test_report_mode_while_the_server_cannot_start(self):
        # The books' schema torn (their entries, and the mark, stay): the server cannot
        # start on them. The launcher that tried is gone (a person ended it), its icon
        # with it; then another program holds the books open without sharing.
        with open(os.path.join(self.app.data, "app.db"), "r+b") as f:
            f.seek(100)
            f.write(b"\xa5" * 300)
        env = self.env()
        pid = self.app.spawn("--background", env=env)
        self.assertTrue(self.app.wait_log("server ended: ", 60), self.app.log())
        self.assertEqual(self.app.driver("kill", str(pid))[0], 0)
        self.assertEqual(self.app.driver("wait-no-tray", "--timeout-ms", "20000")[0], 0)
        self.assertFalse(winehost.port_open())
        self.app.hold(self.app.win("data", "app.db"))

        # No Desktop: the report goes to Documents.
        self.redirect("Desktop", os.path.join(self.documents, "not there"))
        options = sum((["--env", f"{k}={v}"] for k, v in env.items()), [])
        p = subprocess.Popen(["wine", DRIVER, *options, "run", self.app.exe, "--report"],
                             env=self.app.wine.env, cwd=self.app.root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        path = self.saved(self.app.box(timeout_ms=30000))
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertEqual(os.path.realpath(os.path.dirname(path)), os.path.realpath(self.documents))
        texts = self.read_report(path)
        lines = self.check_summary(texts["summary.txt"])
        # The books are held open by another program: the check says it could not look.
        self.assertTrue(any(l.startswith("  quick check: could not be made") for l in lines),
                        lines)
        self.assertIn("  127.0.0.1:3001: nothing answers", lines)
        self.assertIn("  [::1]:3001: nothing answers", lines)
        self.assertTrue(texts["server-errors.log"].strip(), "the server's own last words")
        self.assertIn("%USERPROFILE%\\AppData\\Local\\Programs\\", texts["server-errors.log"])
        self.assertEqual(self.app.driver("tray-exists")[0], 1, "no tray")
        self.assertEqual(len(self.app.server_pids()), 1, "the report started no server")
        log = self.app.log_lines()
        self.assertTrue(log[-1].startswith("problem report saved: "), log)


class AServerThatDoesNotAskForTheKey(ReportTest):
    runtime = "standin"

    def test_gets_one_log_line_and_a_line_in_the_report_and_never_a_box(self):
        env = self.app.browser_env()
        env.update(self.env(), STANDIN_LISTEN_MS="0", STANDIN_PAGE="the books, to anyone")
        self.app.spawn("--background", env=env)
        told = "the server does not ask for the access key (it answered 200 without it): others " \
               "signed in to this computer can open these books"
        self.assertTrue(self.app.wait_log(told, 60), self.app.log())
        self.assertTrue(self.app.no_box(1500), "never a box")
        options = sum((["--env", f"{k}={v}"] for k, v in self.env().items()), [])
        p = subprocess.Popen(["wine", DRIVER, *options, "run", self.app.exe, "--report"],
                             env=self.app.wine.env, cwd=self.app.root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        texts = self.read_report(self.saved(self.app.box(timeout_ms=30000)))
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertIn("  access key: the server does not ask for the access key: others signed in "
                      "to this computer can open these books", texts["summary.txt"].split("\r\n"))
        self.assertEqual(self.app.log().count(told), 1, "one log line")
