"""Two installs of one user, as older setups could leave them: the setup and
the uninstaller of one folder never stop the launcher of the other, and an
uninstall keeps the shortcut, the Apps and features entry and the Run value
that the other install wrote."""

import os
import subprocess
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, PRODUCT, UNINSTALL_KEY, Installed, LogSince, shortcut,
                        shortcut_path)

import registry  # noqa: E402
from install import Install, running, wait_port  # noqa: E402
from setup_build import small_setup, version  # noqa: E402

SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}


def forget_entry(app):
    """No Apps and features entry, as before any setup of ours wrote one."""
    subprocess.run(["wine", "reg", "delete", UNINSTALL_KEY, "/f"], env=app.wine.env,
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class OtherInstall(unittest.TestCase):
    def setUp(self):
        self.setup = small_setup()

    def test_files_in_use_here_never_stop_the_launcher_of_another_folder(self):
        cases = [
            "run.js held by another program",
            "a --backup of this folder waiting for its user",
        ]
        for case in cases:
            with self.subTest(case), Installed(self, self.setup) as app, Install() as other:
                self.assertEqual(app.install(), 0)
                # The other folder's launcher is the one running, with its tray icon.
                other.start("--background", env=SERVER)
                self.assertTrue(other.wait_tray())
                self.assertTrue(wait_port(True))
                if case.startswith("run.js"):
                    app.hold_file("run.js")
                else:
                    app.launch("--backup")
                    self.assertFalse(app.no_box(20000), "no box from --backup")
                files = app.program_files()
                log = LogSince()

                self.assertEqual(app.install(), 2, log.lines())
                self.assertEqual(app.uninstall(), 2, log.lines())
                self.assertEqual(app.program_files(), files)
                self.assertNotIn("quit requested by another program", other.log_lines())
                self.assertTrue(other.wait_tray(0), "the other folder's launcher was stopped")
                self.assertTrue(wait_port(True, 1))
                self.assertFalse(any("stopping" in line for line in log.lines()), log.lines())
                fault = ("Another program is using files" if case.startswith("run.js")
                         else f"Velmo Books in {app.win()} could not be stopped")
                for who in (f"setup {version()}", f"uninstall {version()}"):
                    self.assertTrue(any(line.startswith(f"{who}: failed: {fault}")
                                        for line in log.lines()), log.lines())
                if not case.startswith("run.js"):
                    self.assertIn("Nothing to back up.", app.box()[1])

    def test_uninstalling_one_install_keeps_what_the_other_wrote(self):
        a = Installed(self, self.setup, "Velmo Books A")
        self.assertEqual(a.install(), 0)
        forget_entry(a)
        b = Installed(self, self.setup, "Velmo Books B")
        self.assertEqual(b.install(), 0)
        registry.set_value(registry.RUN, PRODUCT, registry.REG_SZ,
                           f'"{b.win(LAUNCHER)}" --background')
        entry = registry.values(UNINSTALL_KEY)
        self.assertEqual(entry["InstallLocation"][1], b.win())
        log = LogSince()

        self.assertEqual(a.uninstall(), 0)
        self.assertFalse(os.path.exists(a.exe))
        self.assertEqual(registry.values(UNINSTALL_KEY), entry)
        self.assertEqual(shortcut(shortcut_path())["target"], b.win(LAUNCHER))
        self.assertEqual(registry.value(registry.RUN, PRODUCT)[1],
                         f'"{b.win(LAUNCHER)}" --background')
        who = f"uninstall {version()}: "
        self.assertIn(who + f'kept the Start menu shortcut, which starts "{b.win(LAUNCHER)}"',
                      log.lines())
        self.assertIn(who + f"kept the Apps and features entry of {b.win()}", log.lines())
        self.assertEqual(running(b, LAUNCHER), [])

        # B's own uninstaller then removes them.
        self.assertEqual(b.uninstall(), 0)
        self.assertIsNone(registry.values(UNINSTALL_KEY))
        self.assertFalse(os.path.exists(shortcut_path()))
        self.assertIsNone(registry.value(registry.RUN, PRODUCT))


if __name__ == "__main__":
    unittest.main()
