"""The setup run again over an install: the launcher that runs from that folder is
stopped first, the files are replaced only when all of them can be, the books are
never touched, and what ran before runs again."""

import os
import shutil
import unittest
import urllib.parse
import urllib.request

# First: it puts the end-to-end helpers on the path.
from setup_host import LAUNCHER, UNINSTALL_KEY, Installed, LogSince, get, shortcut_path, tree

import registry  # noqa: E402
import winehost  # noqa: E402
from install import Install, running, wait_port  # noqa: E402
from winehost import BUILD  # noqa: E402
from setup_build import sample_setup, small_setup, version  # noqa: E402

ENTRY = "Paper for the printer"
SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}


def add_entry(app):
    """The status of the form posted as the owner's browser posts it (303: added)."""
    form = urllib.parse.urlencode({"date": "2026-03-14", "description": ENTRY,
                                   "amount": "12.34"}).encode()
    return winehost.books(app.data, "/entries", form,
                          {"Content-Type": "application/x-www-form-urlencoded"}, timeout=10)[0]


class UpgradeTest(unittest.TestCase):
    def setUp(self):
        self.setup = sample_setup()

    def install_older(self, app):
        """A first install, its files then made to differ as an older version's would."""
        self.assertEqual(app.install(), 0)
        self.new_files = app.program_files()
        app.age()
        self.assertNotEqual(app.program_files(), self.new_files)

    def start_launcher(self, app):
        """Starts the installed launcher in the background, as at sign-in, with books."""
        app.launch("--background")
        self.assertTrue(wait_port(True, 90), "the server did not start: " + app.log())
        self.assertEqual(add_entry(app), 303)
        # Something of the user's own in the data folder besides the books.
        os.makedirs(os.path.join(app.data, "notes"), exist_ok=True)
        with open(os.path.join(app.data, "notes", "keep.txt"), "w") as f:
            f.write("the setup never touches this\n")


class Upgrade(UpgradeTest):
    def starts(self, app):
        return app.log().count(f"launcher {version()} started (--background)\n")

    def test_the_launcher_is_stopped_the_files_replaced_and_what_ran_runs_again(self):
        cases = [
            # (launcher running before, its tray menu left open by a person, upgrade by /D=)
            (True, False, True),
            (True, True, True),
            # Without /D= the setup goes where the installed copy is.
            (False, False, False),
        ]
        for was_running, menu_open, given in cases:
            with self.subTest(running=was_running, menu_open=menu_open, given=given), \
                    Installed(self, self.setup, "Velmo Books Older Place") as app:
                self.install_older(app)
                self.start_launcher(app)
                if not was_running:
                    self.assertEqual(app.run("--stop").returncode, 0)
                    self.assertTrue(winehost.wait_until(lambda: not running(app, LAUNCHER), 20))
                if menu_open:
                    app.open_menu_by_hand()
                if was_running:
                    # As an install from before ports were recorded: none is.
                    os.remove(os.path.join(app.data, "port.txt"))
                books = app.read("data", "app.db", binary=True)
                data = tree(app.data)

                app.default = not given
                self.assertEqual(app.install(), 0)
                self.assertEqual(app.program_files(), self.new_files, "the files are not all new")
                self.assertEqual(app.read("data", "app.db", binary=True), books)

                if was_running:
                    self.assertIn("quit requested by another program", app.log_lines())
                    self.assertTrue(winehost.wait_until(lambda: self.starts(app) == 2, 30),
                                    "the launcher did not start again")
                    self.assertTrue(wait_port(True, 90))
                    self.assertEqual(winehost.port_of(app.data, None), 3001,
                                     "an install with books keeps its address")
                    self.assertIn(ENTRY, get(app, "/")[1])
                    self.assertEqual(len(running(app, LAUNCHER)), 1)
                    self.assertEqual(app.read("data", "app.db", binary=True), books)
                    self.assertEqual(tree(app.data)[os.path.join("notes", "keep.txt")],
                                     data[os.path.join("notes", "keep.txt")])
                    self.assertEqual(app.run("--stop").returncode, 0)
                else:
                    self.assertFalse(winehost.wait_until(lambda: running(app, LAUNCHER), 3),
                                     "the launcher started, though it did not run before")
                    self.assertFalse(winehost.port_open())
                    self.assertEqual(tree(app.data), data, "the data folder changed")

    def test_a_launcher_of_another_folder_is_left_running(self):
        app = Installed(self, self.setup)
        self.install_older(app)
        other = Install()  # the stand-in as its runtime
        self.addCleanup(other.close)
        other.start("--background", env={"STANDIN_LISTEN_MS": "300"})
        self.assertTrue(other.wait_tray())
        self.assertTrue(wait_port(True))

        self.assertEqual(app.install(), 0)
        self.assertEqual(app.program_files(), self.new_files)
        self.assertNotIn("quit requested by another program", other.log_lines())
        self.assertTrue(other.wait_tray(0), "the other folder's launcher was stopped")
        self.assertEqual(len(running(app, LAUNCHER)), 1, "this folder's launcher was started")


class BlockedUpgrade(UpgradeTest):
    def test_a_launcher_that_cannot_be_stopped_leaves_the_old_install_whole(self):
        cases = [
            "the launcher's file held by another program",
            "a launcher of that folder that waits for its user (--backup's box)",
        ]
        for case in cases:
            with self.subTest(case), Installed(self, self.setup) as app:
                self.install_older(app)
                if case.startswith("the launcher's file"):
                    release = app.hold_file(LAUNCHER)
                else:
                    app.launch("--backup")
                    # "nobox" fails as soon as a box shows, and leaves it open.
                    self.assertFalse(app.no_box(20000), "no box from --backup")

                    def release():
                        self.assertIn("Nothing to back up.", app.box()[1])
                old_files, data = app.program_files(), tree(app.data)
                link, entry = shortcut_path(), registry.values(UNINSTALL_KEY)
                with open(link, "rb") as f:
                    link_bytes = f.read()

                self.assertNotEqual(app.install(), 0)
                self.assertEqual(app.program_files(), old_files, "files were replaced")
                self.assertEqual(tree(app.data), data)
                with open(link, "rb") as f:
                    self.assertEqual(f.read(), link_bytes)
                self.assertEqual(registry.values(UNINSTALL_KEY), entry)

                # Once nothing holds it, the old install starts as before.
                release()
                self.assertTrue(winehost.wait_until(lambda: not running(app, LAUNCHER), 20))
                self.start_launcher(app)
                self.assertEqual(app.run("--stop").returncode, 0)
                self.assertEqual(app.program_files(), old_files)


class FailedUpgrade(unittest.TestCase):
    def test_the_launcher_it_stopped_runs_again_after_a_failed_upgrade(self):
        app = Installed(self, small_setup())
        self.assertEqual(app.install(), 0)
        server = SERVER
        app.launch("--background", env=server)
        self.assertTrue(wait_port(True))
        app.age()
        files = app.program_files()
        # Stopping the launcher frees its own files, not this one.
        app.hold_file("run.js")
        log = LogSince()

        self.assertEqual(app.install(env=server), 2)
        self.assertEqual(app.program_files(), files)
        self.assertIn("quit requested by another program", app.log_lines())
        self.assertTrue(winehost.wait_until(
            lambda: app.log().count(f"launcher {version()} started (--background)\n") == 2, 30),
            "the launcher it stopped was not started again")
        self.assertTrue(wait_port(True))
        who = f"setup {version()}: "
        lines = log.lines()
        self.assertEqual([line for line in lines if line.startswith(who + "failed: ")], [
            who + f"failed: Another program is using files of Velmo Books in {app.win()}. "
            "Nothing was changed. Close the program that uses them, and run the setup again."])
        # The reason first (and its box, interactively), then the start.
        failed = next(i for i, line in enumerate(lines) if line.startswith(who + "failed: "))
        self.assertLess(failed, lines.index(who + "starting the launcher again in the background"))
        self.assertEqual(lines[-1], who + "finished, exit code 2")


class SlowStop(unittest.TestCase):
    def test_the_setup_waits_for_a_launcher_that_is_slow_to_end(self):
        # A launcher of the folder that takes 10 s to end after --stop (the stand-in's
        # --stop returns at once): longer than the wait for free files alone.
        app = Installed(self, small_setup())
        self.assertEqual(app.install(), 0)
        new = app.program_files()
        shutil.copy(os.path.join(BUILD, "slow_launcher.exe"), app.exe)
        events = os.path.join(app.root, "slow-launcher.log")
        slow = {"SLOW_LAUNCHER_LOG": app.wine.winpath(events), "SLOW_LAUNCHER_EXIT_MS": "10000"}

        def said():
            if not os.path.exists(events):
                return {}
            with open(events) as f:
                return {event: int(ms) for ms, event in
                        (line.rstrip("\n").split(" ", 1) for line in f)}
        app.launch(env=slow)
        self.assertTrue(winehost.wait_until(lambda: "started" in said(), 30))
        log = LogSince()

        self.assertEqual(app.install(env=dict(SERVER, **slow)), 0, log.lines())
        self.assertEqual(app.program_files(), new)
        events = said()
        self.assertIn("stop sent", events)
        self.assertGreaterEqual(events["ended"] - events["asked to stop"], 10000)
        who = f"setup {version()}: "
        self.assertIn(who + f"stopping the running launcher of {app.win()}", log.lines())
        self.assertEqual(log.lines()[-1], who + "finished, exit code 0")
        # What ran before runs again: the new launcher, in the background.
        self.assertTrue(winehost.wait_until(
            lambda: f"launcher {version()} started (--background)\n" in app.log(), 30))
        self.assertTrue(wait_port(True))
        self.assertEqual(app.run("--stop").returncode, 0)


if __name__ == "__main__":
    unittest.main()
