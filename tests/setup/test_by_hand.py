"""The setup and the uninstaller worked by a person, with keys typed on the
session's display: the folder chosen on the directory page, the finish page's
start, what the person is told when the launcher cannot be stopped, and where
the books stay after an uninstall."""

import os
import subprocess
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, UNINSTALL_KEY, UNINSTALLER, Installed, keys, programs_dir,
                        tree, window, windows)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import DRIVER, default_browser_urls, running, wait_port  # noqa: E402
from setup_build import sample_setup, version  # noqa: E402

SETUP = "Velmo Books Setup"
UNINSTALL = "Velmo Books Uninstall"


class ByHand(unittest.TestCase):
    def setUp(self):
        self.setup = sample_setup()

    def start(self, *command):
        """Starts a Windows program without waiting: its Linux process."""
        log = open(os.path.join(self.app.root, "by-hand.log"), "wb")
        self.addCleanup(log.close)
        return subprocess.Popen(["wine", *command], env=self.app.wine.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def box(self, caption, timeout_ms=90000):
        """Reads, then closes, the next box of that caption: its text."""
        box = self.app.box(timeout_ms, caption=caption)
        self.assertIsNotNone(box, f"no box {caption!r}")
        return box[1]

    def finish(self, title):
        """Presses Return on the last page until the window has closed."""
        def closed():
            if windows(title):
                try:
                    keys(title, "Return", wait=2)
                except AssertionError:
                    pass  # it closed between the look and the key
            return not windows(title)
        self.assertTrue(winehost.wait_until(closed, 60, step=2), f"{title} is still open")

    def test_the_chosen_folder_is_used_and_the_finish_page_starts_velmo_books(self):
        self.app = Installed(self, self.setup, "Chosen By Hand")
        browsed = len(default_browser_urls())
        setup = self.start(self.setup)
        window(SETUP)
        # The folder field has the focus: select its text and type over it.
        keys(SETUP, "End", "shift+Home", text=self.app.win())
        keys(SETUP, "Return")  # Install
        self.assertTrue(winehost.wait_until(lambda: registry.values(UNINSTALL_KEY), 180, step=1))
        # The finish page: "Start Velmo Books" is checked; Return is Finish.
        self.finish(SETUP)
        self.assertTrue(winehost.wait_until(lambda: setup.poll() is not None, 30))
        self.assertEqual(setup.returncode, 0)

        self.assertTrue(os.path.exists(self.app.exe))
        self.assertFalse(os.path.exists(os.path.join(programs_dir(), "Velmo Books")))
        self.assertTrue(self.app.wait_log(f"launcher {version()} started ()\n", 60))
        self.assertTrue(wait_port(True, 90))
        self.assertTrue(winehost.wait_until(lambda: len(default_browser_urls()) > browsed, 60),
                        "no program window opened")

    def test_a_launcher_that_cannot_be_stopped_is_told_and_nothing_changes(self):
        self.app = Installed(self, self.setup)
        self.assertEqual(self.app.install(), 0)
        self.app.hold_file(LAUNCHER)
        before = tree(self.app.dir)

        setup = self.start(self.setup)
        window(SETUP)
        keys(SETUP, "Return")  # Install, into the installed copy's folder
        self.assertEqual(self.box(SETUP), (
            f"Velmo Books in {self.app.win()} could not be stopped, or another program is using "
            "its files. Nothing was changed.\n\nChoose \"Stop and exit\" in the tray menu of "
            "Velmo Books, close any program that uses these files, and run the setup again."))
        keys(SETUP, "Escape")  # Cancel: the only way on
        self.assertTrue(winehost.wait_until(lambda: setup.poll() is not None, 30))
        self.assertEqual(setup.returncode, 2)
        self.assertEqual(tree(self.app.dir), before)

    def test_the_uninstaller_tells_where_the_books_stay(self):
        self.app = Installed(self, self.setup)
        self.assertEqual(self.app.install(), 0)
        self.app.launch("--background")
        self.assertTrue(wait_port(True, 90))
        books = self.app.read("data", "app.db", binary=True)

        # As Apps and features starts it.
        command = registry.value(UNINSTALL_KEY, "UninstallString")[1]
        uninstaller = self.start(DRIVER, "run-line", command)
        window(UNINSTALL)
        keys(UNINSTALL, "Return")  # Uninstall
        self.assertEqual(self.box(UNINSTALL), (
            f"Velmo Books was removed. Your books and logs stay where they were:\n\n"
            f"{self.app.win('data')}\n\nInstalling Velmo Books into {self.app.win()} again "
            "uses them as they are."))
        self.finish(UNINSTALL)
        self.assertEqual(uninstaller.wait(30), 0)

        self.assertEqual(running(self.app, LAUNCHER), [])
        self.assertFalse(os.path.exists(os.path.join(self.app.dir, UNINSTALLER)))
        self.assertEqual(self.app.read("data", "app.db", binary=True), books)


if __name__ == "__main__":
    unittest.main()
