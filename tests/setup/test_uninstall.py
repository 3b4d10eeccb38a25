"""The uninstaller: it stops the launcher and its server, removes the program,
the shortcut, the Apps and features entry and only its own Run value, keeps
the books where they are and remembers where, and removes its own file after
it has ended."""

import os
import re
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, LEFT_BOOKS, PRODUCT, UNINSTALL_KEY, UNINSTALLER, Installed,
                        LogSince, run_line, shortcut_path, temp_dir, tree)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import sample_setup, small_setup, version  # noqa: E402

AUTOSTART_ITEM = 8  # below "Also keep backups in…"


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
        # Where the books stay, for a later setup to find.
        self.assertEqual(registry.value(LEFT_BOOKS, "BooksLeftIn"), (registry.REG_SZ, app.win()))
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
                # uninstaller's own file has gone after it, and no books to remember.
                self.assertTrue(winehost.wait_until(lambda: not os.path.exists(app.dir), 10))
                self.assertIsNone(registry.value(LEFT_BOOKS, "BooksLeftIn"))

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


class OwnFile(unittest.TestCase):
    """The uninstaller's own file, which goes once it has ended; with the small setup."""

    def setUp(self):
        self.setup = small_setup()

    def test_its_own_file_goes_after_it_whatever_the_folder_is_called(self):
        cases = [
            # (the folder, whether the command prompt can be given its path)
            ("Velmo Books!", True),
            ("Velmo !Books! & Co", True),
            ("Velmo Books 100%", False),  # %...% would be read as a variable
        ]
        for folder, removed in cases:
            with self.subTest(folder=folder), Installed(self, self.setup, folder) as app:
                self.assertEqual(app.install(), 0)
                log = LogSince()
                rc, trace = run_line(f'"{app.win(UNINSTALLER)}" /S', wine_debug="-all,trace+process")
                self.assertEqual(rc, 0)
                starts = re.findall(r'CreateProcessInternalW app \(null\) cmdline L"(.*cmd\.exe.*)"',
                                    trace)
                if removed:
                    # No AutoRun commands, and a ! is a ! (Wine's cmd never turns delayed
                    # expansion on by itself, so only the command line can show this).
                    self.assertEqual(len(starts), 1, trace[-2000:])
                    self.assertRegex(starts[0], r'(?i)^\\"C:\\\\windows\\\\system32\\\\cmd\.exe'
                                                r'\\" /d /v:off /q /c ')
                    self.assertTrue(winehost.wait_until(lambda: not os.path.exists(app.dir), 10))
                else:
                    self.assertEqual(starts, [])
                    self.assertIn(f"uninstall {version()}: kept {app.win(UNINSTALLER)}: its path "
                                  "holds a % sign", log.lines())
                    self.assertEqual(os.listdir(app.dir), [UNINSTALLER])


if __name__ == "__main__":
    unittest.main()
