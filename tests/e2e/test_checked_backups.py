"""Checked backups of the real executable with the real runtime and the sample bundle:
automatic backups and the retention rule, damaged books, a restore from the menu worked
by a person's pointer and keys, a restore that fails half-way, a restore of 100 MB books
cut short at several moments, and a failing automatic backup on a full disk."""

import datetime
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

import pointer
import winehost
from install import STANDIN, Install
from test_backup import BACKUPS, BackupTest
from test_backup_faults import BackupFaults

AUTOMATIC = "Automatic"
NAME = re.compile(r"velmo-books-(\d{8}-\d{6})(?:-([2-9]|[1-9]\d+))?\.db")
PAGE = 4096


def stamp_of(name):
    """(time, number) of one of the launcher's names, or None."""
    m = NAME.fullmatch(name)
    if not m:
        return None
    return datetime.datetime.strptime(m.group(1), "%Y%m%d-%H%M%S"), int(m.group(2) or 1)


def retention_keeps(names, now):
    """The retention rule, written out once more: the newest of each of the last 14 days,
    8 weeks (from Monday), 12 months, and of each year; names not the launcher's stay."""
    today = now.date()
    this_monday = today - datetime.timedelta(days=today.weekday())
    this_month = today.year * 12 + today.month - 1
    seen = {"day": set(), "week": set(), "month": set(), "year": set()}
    kept = {n for n in names if not stamp_of(n)}
    for (at, number), name in sorted(((stamp_of(n), n) for n in names if stamp_of(n)),
                                     reverse=True):
        day = at.date()
        monday = day - datetime.timedelta(days=day.weekday())
        month = day.year * 12 + day.month - 1
        keep = at > now
        for kind, period, newest_ok in (
                ("day", day, today - datetime.timedelta(days=13) <= day <= today),
                ("week", monday, this_monday - datetime.timedelta(weeks=7) <= monday <= this_monday),
                ("month", month, this_month - 11 <= month <= this_month),
                ("year", day.year, day.year <= today.year)):
            if newest_ok and period not in seen[kind]:
                seen[kind].add(period)
                keep = True
        if keep:
            kept.add(name)
    return kept


def when(path):
    """A file's last write as the launcher's boxes give it: 21 December 2026 at 09:05."""
    t = datetime.datetime.fromtimestamp(os.path.getmtime(path))
    return f"{t.day} {t:%B %Y} at {t:%H:%M}"


def damage(path):
    """Overwrites the middle of two pages of a database, as a failing disk might."""
    with open(path, "r+b") as f:
        for page in (6, 12):
            f.seek(page * PAGE + 8)
            f.write(b"\xa5" * 200)


def files_below(folder):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names)


def unix(win_path):
    """The Linux path of a Windows path on drive Z:."""
    return win_path[2:].replace("\\", "/")


def entries(app):
    """The descriptions the running server of that install lists."""
    status, page = winehost.books(app.data)
    assert status == 200, page
    return re.findall(r"<td>\d{4}-\d\d-\d\d</td><td>([^<]*)</td>", page)


class CheckedBackupTest(BackupTest):
    def launcher(self, rows=3, documents=None, runtime="node"):
        """An install with books of `rows` entries and a Documents folder of its own."""
        app = self.install(runtime=runtime)
        books = self.make_books(app, rows=rows)
        documents = documents or self.temp("Documents")
        self.redirect_documents(documents)
        return app, books, documents

    def start_primary(self, app, *args, env=None):
        app.spawn(*args, env=env or {})
        self.assertTrue(app.wait_tray(), app.log())

    def wait_log(self, app, text, timeout=90):
        self.assertTrue(app.wait_log(text, timeout), app.log())


class AutomaticBackups(CheckedBackupTest):
    def test_an_automatic_backup_while_writers_post_and_the_retention_rule(self):
        app, _, documents = self.launcher(rows=2000)
        folder = os.path.join(documents, BACKUPS, AUTOMATIC)
        os.makedirs(folder)
        # Two years of history: one every third day, two on some of them.
        now = datetime.datetime.now().replace(microsecond=0)
        planted = {}
        for days in range(1, 2 * 366, 3):
            for hour in ((3, 15) if days % 5 == 0 else (3,)):
                at = (now - datetime.timedelta(days=days)).replace(hour=hour, minute=7, second=9)
                name = f"velmo-books-{at:%Y%m%d-%H%M%S}.db"
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(f"an automatic backup of {at}".encode())
                os.utime(path, (at.timestamp(), at.timestamp()))
                planted[name] = at
        manual = {os.path.join(documents, BACKUPS, "velmo-books-20240101-101010.db"): b"manual 1",
                  os.path.join(documents, BACKUPS, "velmo-books-20240102-101010.db"): b"manual 2",
                  os.path.join(folder, "notes.txt"): b"not the launcher's",
                  os.path.join(folder, "velmo-books-20240101-101010.db.copy"): b"nor this"}
        for path, content in manual.items():
            with open(path, "wb") as f:
                f.write(content)

        self.start_primary(app, "--background")
        self.assertTrue(winehost.wait_until(winehost.port_open, 60), app.log())
        writer = self.start_writer(3001, threads=2, app=app)
        # The backup's name is made just before its copy begins.
        before = set(os.listdir(folder))
        self.assertTrue(winehost.wait_until(lambda: set(os.listdir(folder)) - before, 90, 0.01),
                        app.log())
        at_start = writer.posted
        self.wait_log(app, "automatic backup saved: ")
        at_end = writer.posted
        writer.stop()
        self.assertEqual(writer.errors, [])
        self.assertGreater(at_end, at_start, "nothing was written while it ran")

        [line] = [l for l in app.log_lines() if l.startswith("automatic backup saved: ")]
        made = line.removeprefix("automatic backup saved: ")
        name = made.rpartition("\\")[2]
        self.assertEqual(made, self.wine.winpath(os.path.join(folder, name)))
        self.assertTrue(stamp_of(name), name)
        books = self.check_copy(os.path.join(folder, name))
        self.assertEqual(books["integrity"], "ok")
        self.assertEqual(books["rows"], books["max_id"], "not one moment of the books")
        # Every entry committed before it began, and at most those in flight after.
        self.assertGreaterEqual(books["rows"], 2000 + at_start)
        self.assertLessEqual(books["rows"], 2000 + at_end + 2)

        kept = retention_keeps(set(planted) | {name} | {"notes.txt",
                                                        "velmo-books-20240101-101010.db.copy"},
                               datetime.datetime.now())
        # The clean-up in one line: how many went, how many stay, the oldest that stays.
        self.wait_log(app, "automatic backups cleaned up: ")
        ours = sorted((n for n in kept if stamp_of(n)), key=stamp_of)
        removed = len(planted) + 1 - len(ours)
        self.assertIn(f"automatic backups cleaned up: {removed} removed, {len(ours)} kept, the "
                      f"oldest kept {ours[0]} (told in a balloon)", app.log_lines())
        self.assertEqual(set(os.listdir(folder)), kept)
        self.assertLess(len(kept), len(planted) / 4, "hardly anything was deleted")
        for path, content in manual.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)
        self.assertTrue(app.no_box(1000))


class DamagedBooks(CheckedBackupTest):
    def test_back_up_now_of_damaged_books_offers_the_newest_good_backup(self):
        app, books, documents = self.launcher(rows=2000)
        records = self.temp()
        shutil.copy(STANDIN, os.path.join(records, "explorer.exe"))
        env = app.browser_env()
        env["PATH"] = f"{self.wine.winpath(records)};C:\\windows\\system32;C:\\windows"
        self.start_primary(app, "--background", env=env)
        app.menu(3)  # Back up now, on good books
        icon, text = app.box(timeout_ms=90000)
        self.assertEqual(icon, "information", text)
        good = os.path.join(documents, BACKUPS, text.split("\n")[1].rpartition("\\")[2])
        self.assertTrue(os.path.isfile(good), text)
        # Pages torn in the middle of the books; the server runs on, on what it has read.
        damage(books)
        with open(books, "rb") as f:
            damaged = f.read()
        before = files_below(os.path.join(documents, BACKUPS))
        opening = ("No backup was made: a copy of damaged books would be damaged too.\n\n"
                   f"The books in {app.win('data', 'app.db')} are damaged. Restore the newest "
                   "good backup, from ")
        for press in ("no", "yes"):
            app.menu(3)
            icon, text = app.box(timeout_ms=90000, press=press)
            # The newest good one: this, or an automatic backup made meanwhile.
            newest = app.read("data", "good-backups.txt").splitlines()[-1].split("\t")[-1]
            self.assertIn(newest, (self.wine.winpath(good), ) + tuple(
                self.wine.winpath(p) for p in before))
            self.assertEqual(icon, "error", text)
            m = re.fullmatch(re.escape(opening + f"{when(unix(newest))}?\n\nIt is {newest}. The "
                                       "damaged books will be kept in ") + r"(.*\\data\\"
                             r"replaced-\d{8}-\d{6})\.", text, re.S)
            self.assertIsNotNone(m, text)
            if press == "no":
                self.assertTrue(app.no_box(1500))
                self.assertEqual(files_below(os.path.join(documents, BACKUPS)), before,
                                 "no file is left of the damaged copy")
                with open(books, "rb") as f:
                    self.assertEqual(f.read(), damaged, "No changes nothing")
        # Yes: the books are the good backup's, and the damaged ones are kept.
        self.wait_log(app, f"books restored from {newest}; the books before are in ")
        self.assertTrue(winehost.wait_until(lambda: app.started("msedge.exe"), 60), app.log())
        self.assertEqual(len(entries(app)), 2000)
        [kept] = [d for d in os.listdir(app.data) if d.startswith("replaced-")]
        with open(os.path.join(app.data, kept, "app.db"), "rb") as f:
            self.assertEqual(f.read(), damaged, "the damaged books stand in data\\replaced-…")

    def test_the_servers_failure_box_offers_the_newest_good_backup(self):
        app, books, documents = self.launcher(rows=5)
        since = datetime.datetime.now()
        good = self.assert_saved(self.backup(app), self.wine.winpath(documents), documents, since)
        # The schema's page torn: the server cannot open the books at all.
        with open(books, "r+b") as f:
            f.seek(100)
            f.write(b"\xa5" * 300)
        with open(books, "rb") as f:
            damaged = f.read()
        self.start_primary(app, env=app.browser_env())
        shown = app.driver("box-rect", "--timeout-ms", "120000", timeout=150)
        self.assertEqual(shown[0], 0, app.log())
        icon, text = app.box(press="yes")
        self.assertRegex(text, r"^Velmo Books (could not start|stopped unexpectedly)\.\n\n")
        self.assertIn(f"\n\nThe books in {app.win('data', 'app.db')} are damaged. Restore the "
                      f"newest good backup, from {when(good)}?\n\nIt is "
                      f"{self.wine.winpath(good)}. The damaged books will be kept in ", text)
        self.assertNotIn("not affected", text)
        self.assertTrue(winehost.wait_until(lambda: app.started("msedge.exe"), 90), app.log())
        self.assertEqual(sorted(entries(app)), sorted(f"entry {i} – Ünï" for i in range(5)))
        [kept] = [d for d in os.listdir(app.data) if d.startswith("replaced-")]
        with open(os.path.join(app.data, kept, "app.db"), "rb") as f:
            self.assertEqual(f.read(), damaged, "the damaged books stand in data\\replaced-…")
        self.assertTrue(app.no_box(1500))


class RestoreByHand(CheckedBackupTest):
    def backup_of(self, documents, rows, name="velmo-books-20261001-101500.db"):
        """A good backup of other books in the backup folder."""
        path = os.path.join(documents, BACKUPS, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with sqlite3.connect(path) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT,"
                       " amount_cents INTEGER)")
            db.executemany("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                           [("2023-05-01", f"from the backup {i}", i) for i in range(rows)])
        db.close()
        return path

    def choose_in_menu(self, app, path):
        """A person's right click on the icon, "Restore a backup…" chosen with the keys,
        and the file typed into the Open dialog."""
        app.open_menu_by_hand()
        pointer.keys(app.wine, *["Down"] * 5, "Return")
        self.assertTrue(winehost.wait_until(
            lambda: pointer.windows(app.wine, "^Restore a backup of the books$"), 30),
            "no Open dialog")
        dialog = pointer.windows(app.wine, "^Restore a backup of the books$")[0]
        pointer.focus(app.wine, dialog)
        pointer.type_text(app.wine, self.wine.winpath(path))
        pointer.keys(app.wine, "Return")

    def question(self, app, path, press, when_shown=None, timeout_ms=30000):
        """The Yes/No box: names the backup's date, what it leaves out and where the books
        will be kept; No is its default button."""
        shown = app.box_rect(timeout_ms=timeout_ms)
        self.assertIsNotNone(shown, "no question")
        self.assertEqual(shown["default"], "no", "Enter must not restore")
        if when_shown:
            when_shown()
        icon, text = app.box(press=press)
        self.assertEqual(icon, "question")
        m = re.fullmatch(
            r"Restore the backup of 1 October 2026 at 10:15\?\n\n(.*)\n\nEntries made after "
            r"1 October 2026 at 10:15 will not be in the books: they stay in the books in use "
            r"now, which will be kept in (.*)\. Velmo Books stops while the backup is put in "
            r"place, and starts again on it\.", text, re.S)
        self.assertIsNotNone(m, text)
        self.assertEqual(m.group(1), self.wine.winpath(path))
        self.assertRegex(m.group(2), r"\\data\\replaced-\d{8}-\d{6}$")
        return m.group(2)

    def test_restore_from_the_menu_and_restores_that_fail_half_way(self):
        app, books, documents = self.launcher(rows=5)
        backup = self.backup_of(documents, rows=3)
        env = app.browser_env()
        self.start_primary(app, env=env)
        self.assertTrue(winehost.wait_until(lambda: app.started("msedge.exe"), 60), app.log())
        ours = [f"entry {i} – Ünï" for i in range(5)]
        self.assertEqual(sorted(entries(app)), sorted(ours))
        with open(books, "rb") as f:
            before = f.read()

        # Another program holds the books open: nothing moves, the server comes back.
        holder = app.hold(app.win("data", "app.db"), share=True)
        self.choose_in_menu(app, backup)
        self.question(app, backup, "yes")
        self.assertEqual(app.box(timeout_ms=60000), ("error", (
            "The backup could not be restored: app.db could not be moved (it may be open in "
            "another program).\n\nNothing was changed: Velmo Books runs on the books as they "
            "were.")))
        holder.kill()
        holder.wait(timeout=30)
        with open(books, "rb") as f:
            self.assertEqual(f.read(), before, "the books are byte for byte as they were")
        self.assertEqual(sorted(entries(app)), sorted(ours))

        # The backup goes away after its check, while the question shows.
        gone = backup + ".away"
        self.choose_in_menu(app, backup)
        self.question(app, backup, "yes", when_shown=lambda: os.rename(backup, gone))
        icon, text = app.box(timeout_ms=60000)
        self.assertEqual(icon, "error")
        self.assertTrue(text.startswith("The backup could not be restored: the backup could not "
                                        "be copied ("), text)
        self.assertTrue(text.endswith("\n\nNothing was changed: Velmo Books runs on the books as "
                                      "they were."), text)
        with open(books, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(entries(app)), sorted(ours))
        os.rename(gone, backup)

        # And now for real.
        windows = len(app.started("msedge.exe"))
        self.choose_in_menu(app, backup)
        kept = self.question(app, backup, "yes")
        self.assertTrue(winehost.wait_until(lambda: len(app.started("msedge.exe")) > windows, 60),
                        app.log())
        self.assertEqual(sorted(entries(app)), sorted(f"from the backup {i}" for i in range(3)))
        folder = os.path.join(app.data, kept.rpartition("\\")[2])
        with open(os.path.join(folder, "app.db"), "rb") as f:
            self.assertEqual(f.read(), before, "the books before stand in data\\replaced-…")
        self.assertTrue(app.no_box(1000))
        self.assertIn(f"books restored from {self.wine.winpath(backup)}; the books before are "
                      f"in {kept}", app.log_lines())

    def test_restore_handed_over_by_a_second_start(self):
        app, books, documents = self.launcher(rows=5)
        backup = self.backup_of(documents, rows=3)
        self.start_primary(app, "--background")
        self.assertTrue(winehost.wait_until(winehost.port_open, 60), app.log())
        # Support staff, from the backup folder, with the file's own name only.
        rc = subprocess.run(["wine", app.exe, "--restore", os.path.basename(backup)],
                            env=self.wine.env, cwd=os.path.dirname(backup),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60).returncode
        self.assertEqual(rc, 0)
        self.question(app, backup, "yes")
        self.assertTrue(winehost.wait_until(
            lambda: "books restored from" in app.log(), 60), app.log())
        self.assertTrue(winehost.wait_until(winehost.port_open, 60))
        self.assertEqual(sorted(entries(app)), sorted(f"from the backup {i}" for i in range(3)))
        self.assertEqual(len([l for l in app.log_lines() if "launcher 10.86 started" in l]), 1,
                         "the second start never became a launcher of its own")


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class RestoreCutShort(CheckedBackupTest):
    """A restore of 105 MB books with the real runtime, its launcher ended at once (as a
    crash or a power cut would) at several moments, and the next start."""
    question = RestoreByHand.question

    @classmethod
    def setUpClass(cls):
        # Made once: a valid SQLite file of three entries and 105 MB of attachments.
        cls.folder = tempfile.mkdtemp(prefix="velmo-big-")
        cls.big = os.path.join(cls.folder, "velmo-books-20261001-101500.db")
        with sqlite3.connect(cls.big) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT,"
                       " amount_cents INTEGER)")
            db.executemany("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                           [("2023-05-01", f"from the backup {i}", i) for i in range(3)])
            db.execute("CREATE TABLE attachments(id INTEGER PRIMARY KEY, data BLOB)")
            db.executemany("INSERT INTO attachments(data) VALUES (randomblob(?))",
                           [(1 << 20,)] * 105)
        db.close()
        cls.big_digest = digest(cls.big)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def linux_pids(self, app):
        """The Linux processes of this install's launcher (Wine names each by the Linux
        path of its program)."""
        name = app.exe.lower()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode("utf-8", "replace").lower()
            except OSError:
                continue
            # Its own folder is this test's alone.
            if line.startswith(name + " ") or line == name:
                found.append(int(pid))
        return found

    @staticmethod
    def wine_lines():
        lines = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if "velmo" in line.lower():
                lines.append(line)
        return lines

    def cut_short(self, app, backup, moment, what):
        """Starts "--restore", answers Yes, and kills the launcher's Wine process as soon
        as `moment()` holds."""
        app.spawn("--restore", self.wine.winpath(backup))
        self.question(app, backup, "yes", timeout_ms=60000)
        self.assertTrue(winehost.wait_until(moment, 120, 0.002), f"{what}: {app.log()}")
        pids = self.linux_pids(app)
        self.assertEqual(len(pids), 1, f"{what}: the launcher's process among "
                                       f"{self.wine_lines()}")
        os.kill(pids[0], signal.SIGKILL)
        self.assertTrue(winehost.wait_until(lambda: not self.linux_pids(app), 30), what)
        # Kill-on-close: the server dies with it.
        self.assertTrue(winehost.wait_until(lambda: not winehost.port_open(), 30), what)

    def test_a_start_after_a_restore_cut_short_finds_the_books_whole(self):
        app, books, documents = self.launcher(rows=5)
        backup = os.path.join(documents, BACKUPS, os.path.basename(self.big))
        os.makedirs(os.path.dirname(backup))
        shutil.copy(self.big, backup)
        size = os.path.getsize(backup)
        self.assertGreater(size, 100 * 1000 * 1000)
        old = digest(books)
        incoming = os.path.join(app.data, "app.db.restoring")
        record = os.path.join(app.data, "restore-under-way.txt")
        date = "1 October 2026 at 10:15"
        put_back = (f"A restore of the backup of {date} was interrupted. Velmo Books has put "
                    f"back the books as they were before it.")

        def books_size():
            return os.path.getsize(books) if os.path.exists(books) else -1

        def incoming_size():
            return os.path.getsize(incoming) if os.path.exists(incoming) else -1

        moments = [
            ("while the backup is copied in",
             lambda: 0 < incoming_size() < size, False),
            ("while the copy is checked",
             lambda: incoming_size() == size and books_size() != size, False),
            ("while the server starts on the backup",
             lambda: books_size() == size and os.path.exists(record), True),
        ]
        for what, moment, restored in moments:
            self.cut_short(app, backup, moment, what)
            app.spawn("--background")
            # The box comes before anything touches the books: they are read as it shows.
            shown = app.box_rect(timeout_ms=60000)
            self.assertIsNotNone(shown, f"{what}: no box at the next start\n{app.log()}")
            self.assertTrue(os.path.exists(books), what)
            self.assertEqual(digest(books), self.big_digest if restored else old, what)
            self.assertFalse(os.path.exists(incoming), what)
            self.assertFalse(os.path.exists(record), what)
            kept = sorted(d for d in os.listdir(app.data) if d.startswith("replaced-"))
            icon, text = app.box()
            self.assertEqual(icon, "information", what)
            if restored:
                folder = os.path.join(app.data, kept[-1])
                self.assertEqual(text, f"A restore of the backup of {date} was interrupted. "
                                       f"Velmo Books has finished it. The books you had are kept "
                                       f"in {self.wine.winpath(folder)}.", what)
                self.assertEqual(digest(os.path.join(folder, "app.db")), old, what)
            else:
                self.assertEqual(text, put_back, what)
                self.assertEqual(kept, [], f"{what}: an empty folder is not left behind")
            # And the server runs on those books.
            self.assertTrue(winehost.wait_until(winehost.port_open, 90), f"{what}: {app.log()}")
            self.assertEqual(sorted(entries(app)), sorted(
                [f"from the backup {i}" for i in range(3)] if restored
                else [f"entry {i} – Ünï" for i in range(5)]), what)
            self.assertEqual(app.run("--stop", timeout=60).returncode, 0)
            self.assertTrue(winehost.wait_until(lambda: not winehost.port_open(), 30), what)


def told_today(app):
    try:
        with open(os.path.join(app.data, "automatic-backups.txt"), encoding="utf-8") as f:
            return any(l.startswith("told-on-day\t") and l.strip() != "told-on-day\t0"
                       for l in f)
    except OSError:
        return False


class FailingAutomaticBackup(CheckedBackupTest):
    full_disk = BackupFaults.full_disk

    def test_a_full_disk_is_told_in_a_balloon_once_a_day_and_never_in_a_box(self):
        app = self.install(runtime="node")
        self.make_books(app, rows=4000)
        disk = self.full_disk()
        self.redirect_documents(disk)
        folder = self.wine.winpath(disk) + f"\\{BACKUPS}\\{AUTOMATIC}"
        line = f"automatic backup failed: Nothing was saved in {folder}: the disk is full."
        for start, told in ((1, " (told in a balloon)"), (2, "")):
            app.spawn("--background")
            self.assertTrue(app.wait_tray(), app.log())
            self.assertTrue(winehost.wait_until(
                lambda: len([l for l in app.log_lines() if l.startswith(line)]) == start, 90),
                app.log())
            self.assertTrue(app.no_box(1500), "a box from an automatic backup")
            self.assertIn(line + told, app.log_lines(), f"start {start}")
            if told:
                # The day counts as told once the balloon was with the shell, which
                # can come a moment after the line under load: a launcher stopped
                # before that rightly tells again at its next start.
                self.assertTrue(winehost.wait_until(lambda: told_today(app), 30),
                                "the day of the balloon is recorded")
            self.assertEqual(app.run("--stop", timeout=60).returncode, 0)
            self.assertTrue(winehost.wait_until(lambda: not winehost.port_open(), 30))
        failures = [l for l in app.log_lines() if l.startswith("automatic backup failed")]
        self.assertEqual(failures, [line + " (told in a balloon)", line],
                         "one line each time, one balloon a day")
        self.assertEqual(os.listdir(os.path.join(disk, BACKUPS, AUTOMATIC)), [])
