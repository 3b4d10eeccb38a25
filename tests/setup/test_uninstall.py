"""The uninstaller: it stops the launcher and its server, removes the program,
the shortcut, the Apps and features entry and only its own Run value, and keeps
the books where they are."""

import os
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, PRODUCT, UNINSTALL_KEY, Installed, LogSince, run_line,
                        shortcut_path, temp_dir, tree)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import sample_setup, version  # noqa: E402

AUTOSTART_ITEM = 7


def run_value_of(path):
    return (registry.REG_SZ, f'"{path}" --background')


class Uninstall(unittest.TestCase):
    def setUp(self):
        self.setup = sample_setup()

    def assert_removed(self, app):
        self.assertFalse(os.path.exists(app.exe))
        self.assertFalse(os.path.exists(os.path.join(app.dir, "runtime")))
        self.assertFalse(os.path.exists(shortcut_path()))
        self.assertIsNone(registry.values(UNINSTALL_KEY))

    def test_stops_the_launcher_and_keeps_the_books_in_place(self):
        app = Installed(self, self.setup)
        self.assertEqual(app.install(), 0)
        app.launch("--background")
        self.assertTrue(wait_port(True, 90))
        self.assertTrue(app.wait_tray())
        app.menu(AUTOSTART_ITEM)  # "Start when Windows starts", as the user switched it on
        self.assertTrue(winehost.wait_until(
            lambda: registry.value(registry.RUN, PRODUCT) == run_value_of(app.win(LAUNCHER)), 20))
        books = app.read("data", "app.db", binary=True)
        self.assertGreater(len(books), 0)

        # As Apps and features and IT run it: the quiet command, which returns once the
        # work is done, and leaves nothing in %TEMP% but the log.
        temp = set(os.listdir(temp_dir()))
        command = registry.value(UNINSTALL_KEY, "QuietUninstallString")[1]
        self.assertEqual(run_line(command), 0)
        self.assertEqual(running(app, LAUNCHER), [])
        self.assertEqual(running(app, "node.exe"), [], "the server still runs")
        self.assertFalse(winehost.port_open())
        self.assert_removed(app)
        self.assertIsNone(registry.value(registry.RUN, PRODUCT))
        self.assertEqual(app.read("data", "app.db", binary=True), books)
        self.assertEqual(set(os.listdir(temp_dir())) - temp - {"Velmo Books Setup.log"}, set())
        # Its own file goes once it has ended.
        self.assertTrue(winehost.wait_until(lambda: sorted(os.listdir(app.dir)) == ["data"], 10),
                        os.listdir(app.dir))
        self.assertEqual(set(os.listdir(temp_dir())) - temp - {"Velmo Books Setup.log"}, set())

    def test_only_the_run_value_of_this_install_goes(self):
        cases = [
            # (the Run value before, whether the uninstall removes it)
            ("this install's", True),
            ("this install's, in other letter case", True),
            (r"C:\Program Files\Velmo Books", False),
            ("a folder whose name begins with this one's", False),
            (None, False),
        ]
        for before, removed in cases:
            with self.subTest(before=before), Installed(self, self.setup) as app:
                self.assertEqual(app.install(), 0)
                value = {
                    "this install's": run_value_of(app.win(LAUNCHER)),
                    "this install's, in other letter case": run_value_of(app.win(LAUNCHER).upper()),
                    r"C:\Program Files\Velmo Books": run_value_of(
                        r"C:\Program Files\Velmo Books\Velmo Books.exe"),
                    "a folder whose name begins with this one's": run_value_of(
                        app.win() + r" 2\Velmo Books.exe"),
                    None: None,
                }[before]
                if value:
                    registry.set_value(registry.RUN, PRODUCT, *value)
                else:
                    registry.delete_value(registry.RUN, PRODUCT)

                self.assertEqual(app.uninstall(), 0)
                self.assert_removed(app)
                self.assertEqual(registry.value(registry.RUN, PRODUCT),
                                 None if removed else value)
                # Never started, so no data folder: nothing of it is left, once the
                # uninstaller's own file has gone after it.
                self.assertTrue(winehost.wait_until(lambda: not os.path.exists(app.dir), 10))

    def test_a_launcher_that_cannot_be_stopped_keeps_everything(self):
        app = Installed(self, self.setup)
        self.assertEqual(app.install(), 0)
        os.makedirs(app.data)
        with open(os.path.join(app.data, "app.db"), "wb") as f:
            f.write(b"SQLite format 3\0 the books")
        registry.set_value(registry.RUN, PRODUCT, *run_value_of(app.win(LAUNCHER)))
        before = tree(app.dir)
        release = app.hold_file(LAUNCHER)
        temp = set(os.listdir(temp_dir()))
        log = LogSince()

        command = registry.value(UNINSTALL_KEY, "QuietUninstallString")[1]
        self.assertEqual(run_line(command), 2)
        self.assertEqual(set(os.listdir(temp_dir())) - temp - {"Velmo Books Setup.log"}, set())
        self.assertIn(f"uninstall {version()}: failed: Another program is using files of Velmo "
                      f"Books in {app.win()}. Nothing was removed. Close the program that uses "
                      "them, and try again.", log.lines())
        self.assertEqual(log.lines()[-1], f"uninstall {version()}: finished, exit code 2")
        release()
        self.assertEqual(tree(app.dir), before)
        self.assertTrue(os.path.exists(shortcut_path()))
        self.assertIsNotNone(registry.values(UNINSTALL_KEY))
        self.assertEqual(registry.value(registry.RUN, PRODUCT), run_value_of(app.win(LAUNCHER)))


if __name__ == "__main__":
    unittest.main()
