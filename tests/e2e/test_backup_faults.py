"""Backups under faults: a full disk, a slow failing script, books held open by another
program, books deleted between two clicks, an install deeper than MAX_PATH.
Whatever happens, the books stay as they were and no failure is confirmed as saved."""

import datetime
import os
import shutil
import subprocess

import winehost
from install import STANDIN, Install
from test_backup import (BACKUPS, DISK_FULL, FILE_NAME, GAVE_UP, IN_USE, SCRIPT_FAILED,
                         BackupTest, failed_box)


class BackupFaults(BackupTest):
    def full_disk(self, size="64k"):
        folder = self.temp("small-disk")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a small disk here: " + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        return folder

    def test_full_disk_is_a_failed_backup_not_a_saved_one(self):
        # No runtime: the script cannot start, and the plain copy runs out of space half-way.
        app = self.install(runtime=None)
        books = self.make_books(app, rows=4000)
        before = open(books, "rb").read()
        self.assertGreater(len(before), 64 * 1024)
        disk = self.full_disk()
        self.redirect_documents(disk)
        rc, box, explorer = self.backup(app)
        self.assertEqual(rc, 0)
        # Why, and where: the reason in plain words and the folder.
        self.assertEqual(box, failed_box(self.wine.winpath(disk), DISK_FULL))
        self.assertEqual(explorer, [])
        self.assertIn("copying file", app.log())
        self.assertEqual(open(books, "rb").read(), before, "the books are untouched")
        self.assertEqual(os.listdir(os.path.join(disk, BACKUPS)), [],
                         "no file with a backup's name, nor the part that was copied")

    def test_two_backups_in_one_second_never_share_a_file(self):
        # Earlier backups hold the first name of every second around the test, so each
        # of the two goes on to a later name; the two start together, and the second's
        # script fails a few seconds after the first has saved.
        for small_disk in (False, True):
            with self.subTest(small_disk=small_disk):
                with Install(runtime="standin") as app:
                    self.two_backups_at_once(app, small_disk)

    def two_backups_at_once(self, app, small_disk):
        books = os.urandom(600 * 1024)
        # Room for the earlier ones and one copy, not two.
        disk = self.full_disk("1200k") if small_disk else None
        _, documents = self.plain_books(app, books, disk)
        folder = os.path.join(documents, BACKUPS)
        os.makedirs(folder)
        now = datetime.datetime.now()
        earlier = {}
        for second in range(-5, 120):
            name = f"velmo-books-{now + datetime.timedelta(seconds=second):%Y%m%d-%H%M%S}.db"
            earlier[name] = f"an earlier backup, {name}".encode()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(earlier[name])

        first, first_calls = self.start_backup(app, {"STANDIN_EXIT_CODE": "1"})
        second, second_calls = self.start_backup(app, {"STANDIN_EXIT_CODE": "1",
                                                       "STANDIN_EXIT_MS": "4000"})
        boxes = [app.box(timeout_ms=90000), app.box(timeout_ms=90000)]
        self.assertEqual((first.wait(timeout=60), second.wait(timeout=60)), (0, 0))
        saved = []
        for box in boxes[:2 if not small_disk else 1]:
            self.assertIsNotNone(box)
            self.assertEqual(box[0], "information", box)
            saved.append(box[1].split("\n")[1].rpartition("\\")[2])
        if small_disk:
            self.assertEqual(boxes[1], failed_box(self.wine.winpath(documents), DISK_FULL))
        winehost.wait_until(lambda: len(first_calls() + second_calls()) == len(saved), 15)

        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
        for name, content in earlier.items():
            self.assertEqual(files.pop(name), content, "an earlier backup was changed")
        self.assertEqual(sorted(files), sorted(saved), "a file beside the two backups")
        for name in saved:
            self.assertTrue(FILE_NAME.fullmatch(name).group(2), name)
            self.assertEqual(files[name], books, name)
        self.assertEqual(sorted(c[0] for c in first_calls() + second_calls()),
                         sorted("/select," + self.wine.winpath(os.path.join(folder, n))
                                for n in saved))

    def test_books_beside_a_write_ahead_log_or_a_journal_with_content(self):
        # A plain copy leaves out what these hold; it is never confirmed as saved.
        cases = [("app.db-wal", b"WAL frames not yet in app.db", IN_USE,
                  GAVE_UP + "app.db-wal held writes not yet in app.db"),
                 ("app.db-journal", b"pages of a write under way", IN_USE,
                  GAVE_UP + "app.db-journal held a write in progress"),
                 ("app.db-wal", b"", None, None)]
        for companion, content, box, logged in cases:
            with self.subTest(companion=companion, content=content):
                with Install(runtime="standin") as app:
                    # Not SQLite: copied unchecked, as books of the application's own format.
                    books, documents = self.plain_books(app, b"books of a format of their own")
                    with open(os.path.join(app.data, companion), "wb") as f:
                        f.write(content)
                    since = datetime.datetime.now()
                    result = self.backup(app, {"STANDIN_EXIT_CODE": "1"})
                    if box is None:
                        self.assert_saved(result, self.wine.winpath(documents), documents, since)
                        self.assertEqual(app.log_lines(), [SCRIPT_FAILED])
                        continue
                    self.assertEqual(result,
                                     (0, failed_box(self.wine.winpath(documents), box), []))
                    self.assertEqual(os.listdir(os.path.join(documents, BACKUPS)), [])
                    self.assertEqual(app.log_lines(), [SCRIPT_FAILED, logged])
                    with open(os.path.join(app.data, companion), "rb") as f:
                        self.assertEqual(f.read(), content)

    def test_slow_script_that_fails_falls_back_to_the_plain_copy(self):
        app = self.install(runtime="standin")
        books = self.make_books(app)
        docs = self.temp("Documents")
        self.redirect_documents(docs)
        rc, box, explorer = self.backup(app, env={"STANDIN_EXIT_MS": "4000",
                                                  "STANDIN_EXIT_CODE": "7"})
        self.assertEqual(rc, 0)
        self.assertEqual(box[0], "information")
        self.assertTrue(box[1].startswith("Backup saved:\n"), box)
        self.assertIn("backup.js failed: exit status 7, copying file", app.log())
        saved = os.path.join(docs, "Velmo Books Backups", os.listdir(
            os.path.join(docs, "Velmo Books Backups"))[0])
        self.assertEqual(open(saved, "rb").read(), open(books, "rb").read())
        self.assertEqual(len(explorer), 1)

    def test_books_held_open_by_another_program_are_a_failed_backup(self):
        # Neither the script (SQLite) nor the plain copy can open them.
        app = self.install(runtime="node")
        books = self.make_books(app)
        with open(books, "rb") as f:
            before = f.read()
        documents = self.temp("Documents")
        self.redirect_documents(documents)
        holder = app.hold(self.wine.winpath(books))
        rc, box, explorer = self.backup(app)
        holder.kill()
        holder.wait(timeout=30)
        self.assertEqual((rc, box, explorer),
                         (0, failed_box(self.wine.winpath(documents), IN_USE), []))
        self.assertEqual(app.log_lines(), ["backup.js failed: exit status 1, copying file"])
        with open(books, "rb") as f:
            self.assertEqual(f.read(), before, "the books are untouched")

    def test_books_deleted_between_two_clicks(self):
        app = self.install()
        books, documents = self.plain_books(app, b"books that only need copying")
        records = self.temp()
        shutil.copy(STANDIN, os.path.join(records, "explorer.exe"))
        # A server stand-in that neither listens nor ends; as backup.js it fails at once,
        # so the launcher's own copy is used.
        app.spawn("--background", env={
            "STANDIN_EXIT_MS": "forever", "STANDIN_SCRIPT_EXIT": "backup.js=1",
            "PATH": f"{self.wine.winpath(records)};C:\\windows\\system32;C:\\windows"})
        self.assertTrue(app.wait_tray())

        app.menu(3)
        box = app.box()
        self.assertIsNotNone(box)
        self.assertTrue(box[1].startswith("Backup saved:\n"), box)
        # Deleted the Windows way, which a handle the launcher kept on the books would refuse.
        subprocess.run(["wine", "cmd", "/c", "del", app.win("data", "app.db")], env=self.wine.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.assertFalse(os.path.exists(books), "the books could not be deleted")

        app.menu(3)
        self.assertEqual(app.box(), ("information", "No books found in " + app.win("data") +
                                     ". Nothing to back up."))
        self.assertEqual(len(os.listdir(os.path.join(documents, "Velmo Books Backups"))), 1)

    def test_install_deeper_than_max_path(self):
        # The launcher's folder, data folder and log are long; the runtime cannot be
        # started there, so the plain copy makes the backup.
        folder = os.path.join(*["Velmo Books in a folder with a long name"] * 8, "Velmo Books")
        app = self.install(folder=folder)
        self.assertGreater(len(app.win("data", "app.db")), 300)
        books = self.make_books(app)
        documents = self.temp("Documents")
        self.redirect_documents(documents)
        since = datetime.datetime.now()
        result = self.backup(app, from_linux=True)
        copy = self.assert_saved(result, self.wine.winpath(documents), documents, since)
        with open(copy, "rb") as a, open(books, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The reason's wording is the system's ("The filename or extension is too long.").
        [line] = app.log_lines()
        self.assertTrue(line.startswith(f"backup.js failed: fork/exec {app.win('runtime')}\\"
                                        "node.exe: ") and line.endswith(", copying file"), line)
