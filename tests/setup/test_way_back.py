"""An upgrade keeps the program files it replaces until the new version's server has
answered once. A new version whose server cannot start offers the way back in its
could-not-start box, and going back runs the version before on the same books; after a
good first start, or an uninstall, the kept files are gone."""

import os
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, PROGRAM_FILES, UNINSTALL_KEY, Installed, LogSince, digest,
                        tree)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import broken_setup, next_version, small_setup, version  # noqa: E402

SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}
KEPT = "previous"
# Not SQLite's: the check of damaged books leaves it alone, and it stays byte for byte.
BOOKS = b"the books of Ana's shop\0\x01\x02\xff" * 100
RECORD_FILES = [LAUNCHER, os.path.join("runtime", "node.exe"), "run.js", "backup.js",
                "Uninstall Velmo Books.exe"]


def older_version():
    major, minor = version().split(".")
    return f"{major}.{int(minor) - 1}"


def own_files(app):
    """The install's program files, without the kept ones."""
    return {rel: h for rel, h in app.program_files().items()
            if not rel.startswith(KEPT + os.sep)}


def record(kept_version):
    return "".join([f"version={kept_version}\r\n"] +
                   [f"file={name.replace(os.sep, chr(92))}\r\n" for name in RECORD_FILES])


class WayBack(unittest.TestCase):
    def kept_set(self, app, files, kept_version):
        """The kept folder holds those files and the record, and nothing else."""
        kept = tree(os.path.join(app.dir, KEPT))
        self.assertEqual(kept.pop("kept.txt", None) is not None, True, "no record")
        self.assertEqual(kept, files)
        self.assertEqual(sorted(files), sorted(PROGRAM_FILES))
        self.assertEqual(app.read(KEPT, "kept.txt"), record(kept_version))

    def test_a_new_version_that_cannot_start_offers_to_go_back_and_runs_the_one_before(self):
        app = Installed(self, small_setup())
        self.assertEqual(app.install(), 0)
        app.launch("--background", env=SERVER)
        self.assertTrue(wait_port(True))
        with open(os.path.join(app.data, "app.db"), "wb") as f:
            f.write(BOOKS)
        before = own_files(app)
        log = LogSince()

        # The update: its engine is no program, so its server cannot start.
        app.setup = broken_setup()
        self.assertEqual(app.install(env=SERVER), 0)
        self.kept_set(app, before, version())
        self.assertNotEqual(own_files(app), before)
        self.assertEqual(registry.value(UNINSTALL_KEY, "DisplayVersion")[1], next_version())
        who = f"setup {next_version()}: "
        lines = log.lines()
        kept_line = who + f"kept the program files of {version()} in {app.win(KEPT)}"
        self.assertIn(kept_line, lines)
        # Kept inside the folder only once it has its access list, which the set inherits.
        self.assertLess(next(i for i, line in enumerate(lines)
                             if line.startswith(who + "access list and owner of ")), lines.index(kept_line))

        # The setup starts the new launcher again; it cannot start its engine.
        icon, text = app.box(timeout_ms=60000, press="yes")
        self.assertEqual(icon, "error")
        self.assertTrue(text.startswith("Velmo Books could not start:\n\n"), text)
        self.assertIn(f"\n\nThis is its first start since an update. Go back to Velmo Books "
                      f"{version()}, the version that ran before it? Your books stay as they "
                      "are.\n\nIf it does not start either, use \"Save a problem report\" in "
                      "the tray menu (the Velmo Books icon in the notification area, near the "
                      "clock) and send the file it makes to support@velmobooks.com.", text)

        # The one before runs again, on the same books.
        started = f"launcher {version()} started (--background)\n"
        self.assertTrue(winehost.wait_until(lambda: app.log().count(started) == 3, 60),
                        app.log())
        self.assertTrue(wait_port(True, 60))
        self.assertEqual(own_files(app), before)
        self.assertEqual(app.read("data", "app.db", binary=True), BOOKS)
        self.assertEqual(registry.value(UNINSTALL_KEY, "DisplayVersion")[1], version())
        # What stepped aside goes once the launcher that went back has ended.
        self.assertTrue(winehost.wait_until(
            lambda: not os.path.exists(os.path.join(app.dir, KEPT)), 30), app.log())
        for line in (f"going back to {version()}", f"went back to {version()}",
                     f"starting the launcher of {version()}",
                     f"removed what was left in {app.win(KEPT)}"):
            self.assertIn(line, app.log_lines())
        self.assertTrue(app.no_box(500))
        self.assertEqual(len(running(app, LAUNCHER)), 1)
        self.assertEqual(app.run("--stop").returncode, 0)
        self.assertEqual(app.read("data", "app.db", binary=True), BOOKS)

    def test_the_kept_files_go_after_a_good_first_start_or_with_the_uninstall(self):
        for case in ("a good first start", "an uninstall"):
            with self.subTest(case), Installed(self, small_setup()) as app:
                self.assertEqual(app.install(), 0)
                new = app.program_files()
                os.makedirs(app.data)
                with open(os.path.join(app.data, "app.db"), "wb") as f:
                    f.write(BOOKS)
                # An install of the version before.
                app.age()
                older = app.program_files()
                registry.set_value(UNINSTALL_KEY, "DisplayVersion", registry.REG_SZ,
                                   older_version())

                if case == "a good first start":
                    # A set that cannot be kept replaces nothing.
                    partial = os.path.join(app.dir, "previous.partial")
                    with open(partial, "w") as f:
                        f.write("in the way\n")
                    log = LogSince()
                    self.assertEqual(app.install(), 2)
                    self.assertEqual(app.program_files(), dict(older, **{"previous.partial":
                                                                         digest(partial)}))
                    self.assertEqual(
                        [line for line in log.lines() if "failed: " in line],
                        [f"setup {version()}: failed: The setup could not make the folder "
                         f"{app.win('previous.partial')}. Without a copy of Velmo Books "
                         f"{older_version()} to go back to, the setup does not replace it. "
                         "Nothing was changed."])
                    os.remove(partial)

                self.assertEqual(app.install(), 0)
                self.assertEqual(own_files(app), new)
                self.kept_set(app, older, older_version())
                if case == "a good first start":
                    app.launch("--background", env=SERVER)
                    self.assertTrue(wait_port(True))
                    self.assertTrue(winehost.wait_until(
                        lambda: not os.path.exists(os.path.join(app.dir, KEPT)), 30),
                        app.log())
                    self.assertIn(f"removed the kept program files of {older_version()} from "
                                  f"{app.win(KEPT)}: this version answered", app.log_lines())
                    self.assertEqual(app.run("--stop").returncode, 0)
                    self.assertEqual(own_files(app), new)
                else:
                    self.assertEqual(app.uninstall(), 0)
                    self.assertFalse(os.path.exists(os.path.join(app.dir, KEPT)))
                    # The uninstaller's own file goes a moment after it has ended.
                    books = {os.path.join("data", "app.db"): tree(app.data)["app.db"]}
                    self.assertTrue(winehost.wait_until(lambda: tree(app.dir) == books, 30),
                                    tree(app.dir))
                self.assertEqual(app.read("data", "app.db", binary=True), BOOKS)


if __name__ == "__main__":
    unittest.main()
