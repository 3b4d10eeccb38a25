"""The second place for backups with the real executable: a folder on another drive letter
(a Wine drive mapped to a folder of the test), the copies there after "--backup", "Back up
now" and an automatic backup, the drive taken away and back under another letter, and a
second place that is full (a small tmpfs)."""

import glob
import os
import shutil
import subprocess

import registry
import winehost
from install import STANDIN
from test_checked_backups import AUTOMATIC, CheckedBackupTest

KEY = r"HKCU\Software\Velmo Books"
VALUE = "SecondBackupFolder"


class SecondPlace(CheckedBackupTest):
    def map_drive(self, letter, folder):
        link = os.path.join(self.wine.prefix, "dosdevices", letter + ":")
        os.symlink(folder, link)
        self.addCleanup(lambda: os.path.lexists(link) and os.remove(link))
        return link

    def set_place(self, folder):
        for name in (VALUE, "SecondBackupMark"):
            registry.restore_later(self, KEY, name)
        registry.set_value(KEY, VALUE, registry.REG_SZ, folder)

    def primary(self, app):
        records = self.temp()
        shutil.copy(STANDIN, os.path.join(records, "explorer.exe"))
        env = app.browser_env()
        env["PATH"] = f"{self.wine.winpath(records)};C:\\windows\\system32;C:\\windows"
        self.start_primary(app, "--background", env=env)

    def back_up_now(self, app):
        app.menu(3)
        icon, text = app.box(timeout_ms=90000)
        self.assertEqual(icon, "information", text)
        self.assertTrue(text.startswith("Backup saved:\n"), text)
        return text.split("\n")[1]

    def same_bytes(self, a, b):
        self.assertTrue(os.path.isfile(b), "\n".join(self.app_log()))
        with open(a, "rb") as f, open(b, "rb") as g:
            self.assertEqual(f.read(), g.read(), f"{b} is not {a}")

    def test_copies_there_and_a_drive_found_again_under_another_letter(self):
        app, _, documents = self.launcher(rows=200)
        self.app_log = app.log_lines
        usb = self.temp("usb")
        there = os.path.join(usb, "Velmo Books")
        os.makedirs(there)
        self.map_drive("r", usb)
        self.set_place(r"R:\Velmo Books")

        rc, box, _ = self.backup(app)
        self.assertEqual(rc, 0)
        self.assertTrue(box[1].startswith("Backup saved:\n"), box)
        name = box[1].split("\n")[1].rpartition("\\")[2]
        self.same_bytes(os.path.join(documents, "Velmo Books Backups", name),
                        os.path.join(there, name))
        self.assertIn(f"second copy saved: R:\\Velmo Books\\{name}", app.log_lines())

        self.primary(app)
        self.wait_log(app, "automatic backup saved: ")
        self.wait_log(app, "second copy saved: R:\\Velmo Books\\Automatic\\")
        [made] = [l.rpartition("\\")[2] for l in app.log_lines()
                  if l.startswith("automatic backup saved: ")]
        self.same_bytes(os.path.join(documents, "Velmo Books Backups", AUTOMATIC, made),
                        os.path.join(there, AUTOMATIC, made))
        self.assertEqual(glob.glob(os.path.join(there, "**", "~*"), recursive=True), [],
                         "nothing with a temporary name is left")

        # Unplugged: the backup is saved and confirmed as before, nothing else is shown.
        os.remove(os.path.join(self.wine.prefix, "dosdevices", "r:"))
        saved = self.back_up_now(app)
        self.wait_log(app, "second place: R:\\ is not connected")
        self.assertTrue(app.no_box(1000))
        self.assertTrue(os.path.isfile(self.wine.unixpath(saved)))

        # Back as S:, found by its marker; the newest backup goes there without a click.
        self.map_drive("s", usb)
        newest = saved.rpartition("\\")[2]
        self.wait_log(app, "second place: R:\\Velmo Books found again at S:\\Velmo Books", 150)
        self.wait_log(app, f"second copy saved: S:\\Velmo Books\\{newest}", 60)
        self.same_bytes(self.wine.unixpath(saved), os.path.join(there, newest))
        self.assertEqual(registry.value(KEY, VALUE), (registry.REG_SZ, r"S:\Velmo Books"))
        self.assertTrue(app.no_box(500))

    def test_a_full_second_place_is_told_once_and_the_backup_still_counts(self):
        app, _, documents = self.launcher(rows=4000)
        self.app_log = app.log_lines
        disk = self.temp("small-disk")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a small disk here: " + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        os.makedirs(os.path.join(disk, "Velmo Books"))
        self.map_drive("t", disk)
        self.set_place(r"T:\Velmo Books")
        self.primary(app)
        for told in (True, False):
            saved = self.back_up_now(app)
            self.assertTrue(os.path.getsize(self.wine.unixpath(saved)) > 64 * 1024)
            self.assertTrue(winehost.wait_until(
                lambda: sum(l.startswith("second copy failed: write ") or
                            l.startswith("second copy failed: flush ") or
                            l.startswith("second copy failed: close ")
                            for l in app.log_lines()) == (1 if told else 2), 60), app.log())
        failures = [l for l in app.log_lines() if l.startswith("second copy failed: ") and
                    "Velmo Books" in l and "(told in a balloon)" in l]
        self.assertEqual(len(failures), 1, app.log())
        self.assertEqual(sorted(os.listdir(os.path.join(disk, "Velmo Books"))),
                         ["velmo-books-second-place.txt"], "nothing of the copies is left")

    def test_a_policy_sets_the_place_and_a_users_choice_does_not_override_it(self):
        app, _, documents = self.launcher(rows=50)
        self.app_log = app.log_lines
        theirs, mine = self.temp("policy place"), self.temp("my place")
        policy = r"HKLM\Software\Policies\Velmo Books"
        registry.restore_later(self, policy, VALUE)
        registry.set_value(policy, VALUE, registry.REG_EXPAND_SZ,
                           self.wine.winpath(theirs).replace("policy place", "%VELMO_PLACE%"))
        self.set_place(self.wine.winpath(mine))
        rc, box, _ = self.backup(app, env={"VELMO_PLACE": "policy place"})
        self.assertEqual(rc, 0)
        self.assertTrue(box[1].startswith("Backup saved:\n"), box)
        name = box[1].split("\n")[1].rpartition("\\")[2]
        self.same_bytes(os.path.join(documents, "Velmo Books Backups", name),
                        os.path.join(theirs, name))
        self.assertEqual(os.listdir(mine), [], "the user's own choice does not count")
