"""Backups under faults: a full disk, a slow failing script, vanished books.
Whatever happens, the books stay as they were and no failure is confirmed as saved."""

import os
import subprocess

from test_backup import BackupTest

FAILED = ("error", "The backup failed. Please try again or use Backup & Restore inside the "
                   "program.")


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
        self.redirect_documents(self.full_disk())
        rc, box, explorer = self.backup(app)
        self.assertEqual(rc, 0)
        self.assertEqual(box, FAILED)
        self.assertEqual(explorer, [])
        self.assertIn("copying file", app.log())
        self.assertEqual(open(books, "rb").read(), before, "the books are untouched")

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
