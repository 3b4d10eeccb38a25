"""The setup and the uninstaller worked by a person, with keys typed on the
session's display: the welcome page, the folder chosen on the directory page,
the progress, the finish page with its start and its picture, the upgrade of an
install in place, what the person is told when something is in the way, where
the books stay after an uninstall and how the next setup offers them again,
and every way out with its exit code. The pages are kept as pictures in
build/artifacts, beside the tray menu's."""

import os
import shutil
import subprocess
import time
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, LEFT_BOOKS, PRODUCT, UNINSTALL_KEY, UNINSTALLER, Installed,
                        LogSince, cpath, keys, programs_dir, rights, screenshot, texts, tree,
                        window, windows)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import DRIVER, default_browser_urls, running, wait_port  # noqa: E402
from setup_build import REPO, sample_setup, small_setup, version  # noqa: E402

SETUP = "Velmo Books Setup"
UNINSTALL = "Velmo Books Uninstall"
SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}
# What shows which page (or box) is up.
WELCOME = "Static 1201: Welcome to Velmo Books\n"
FOLDER = "Edit 1019: "
REPAIR = "Static 1201: Repair Velmo Books\n"
FINISH = "Static 1201: Completing Velmo Books Setup\n"


def mean_colour(image):
    pixels = list(image.convert("RGB").getdata())
    return tuple(sum(p[i] for p in pixels) / len(pixels) for i in range(3))


class Person(unittest.TestCase):
    """What a person does with the setup's windows."""

    def start(self, *command, env=None):
        """Starts a Windows program without waiting: its Linux process."""
        log = open(os.path.join(self.app.root, "by-hand.log"), "ab")
        self.addCleanup(log.close)
        process = subprocess.Popen(["wine", *command], env=dict(self.app.wine.env, **(env or {})),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.app.procs.append(process)
        return process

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

    def ended(self, process, code):
        self.assertTrue(winehost.wait_until(lambda: process.poll() is not None, 30))
        self.assertEqual(process.returncode, code)

    def page(self, title, shows, timeout=60):
        """Waits until the window of that title shows `shows`: its texts."""
        window(title, timeout)
        self.assertTrue(winehost.wait_until(lambda: shows in texts(title), timeout, step=0.3),
                        f"{shows!r} does not show in {title}:\n{texts(title)}")
        return texts(title)


class ByHand(Person):
    def setUp(self):
        self.setup = sample_setup()

    def test_the_chosen_folder_is_used_and_the_finish_page_starts_velmo_books(self):
        self.app = Installed(self, self.setup, "Chosen By Hand")
        foreign = os.path.join(programs_dir(), "Another Program")
        os.makedirs(foreign)
        with open(os.path.join(foreign, "run.js"), "w") as f:
            f.write("another program's server\n")
        self.addCleanup(shutil.rmtree, foreign, True)
        browsed = len(default_browser_urls())
        log = LogSince()
        setup = self.start(self.setup)
        # On a new computer the first page says what Velmo Books is, and, the first
        # page, it has no Back that would lead out of the setup.
        page = self.page(SETUP, WELCOME)
        self.assertIn("Static 1202: Velmo Books keeps the books of your business", page)
        self.assertIn("your books stay on this computer", page)
        self.assertNotIn("Button 3", page)
        screenshot(SETUP, "setup-welcome.png")
        keys(SETUP, "Return")  # Next
        self.assertIn("Button 3: < &Back\n", self.page(SETUP, FOLDER))
        # The folder field has the focus: select its text and type over it. Another
        # program's folder is refused, and the page stays for another choice.
        keys(SETUP, "End", "shift+Home", text=cpath(foreign))
        keys(SETUP, "Return")  # Install
        self.assertIn("already holds files of another program (such as run.js)",
                      self.box(SETUP, 30000))
        self.assertIn(f"Edit 1019: {cpath(foreign)}\n", texts(SETUP))
        keys(SETUP, "End", "shift+Home", text=self.app.win())
        keys(SETUP, "Return")

        # What the page says while the engine, most of the wait, goes in.
        status = set()

        def installed():
            page = texts(SETUP)
            status.update(line for line in page.splitlines() if line.startswith("Static 1006"))
            return "Static 1201: Completing Velmo Books Setup" in page
        self.assertTrue(winehost.wait_until(installed, 180, step=0.2))
        self.assertIn("Static 1006: Installing the program engine…", status)
        self.assertEqual(os.listdir(foreign), ["run.js"])

        # The finish page, in its own picture: "Start Velmo Books" is checked.
        page = texts(SETUP)
        installed = f"Static 1202: Velmo Books {version()} is installed in:\n\n{self.app.win()}\n"
        self.assertIn(installed, page)
        self.assertIn("Button 1203: Start Velmo Books\n", page)
        shot = screenshot(SETUP, "setup-finish.png")
        from PIL import Image
        ours = mean_colour(Image.open(os.path.join(REPO, "resources", "wizard.bmp")))
        panel = mean_colour(shot.crop((8, 8, 150, shot.size[1] - 60)))
        self.assertTrue(all(abs(a - b) < 16 for a, b in zip(ours, panel)),
                        f"the finish page's picture is not ours: {panel} against {ours}")
        self.finish(SETUP)  # Return is Finish
        self.ended(setup, 0)
        self.assertEqual(log.lines()[-1], f"setup {version()}: finished, exit code 0")

        self.assertTrue(os.path.exists(self.app.exe))
        self.assertFalse(os.path.exists(os.path.join(programs_dir(), "Velmo Books")))
        self.assertTrue(self.app.wait_log(f"launcher {version()} started ()\n", 60))
        self.assertTrue(wait_port(True, 90))
        self.assertTrue(winehost.wait_until(lambda: len(default_browser_urls()) > browsed, 60),
                        "no program window opened")
        self.assertEqual(rights(running(self.app, LAUNCHER)[0])["administrators"], "no")

    def test_files_held_by_another_program_are_told_and_nothing_changes(self):
        self.app = Installed(self, self.setup)
        self.assertEqual(self.app.install(), 0)
        self.app.hold_file(LAUNCHER)
        before = tree(self.app.dir)

        setup = self.start(self.setup)
        window(SETUP)
        keys(SETUP, "Return")  # Repair, in the installed copy's folder
        self.assertEqual(self.box(SETUP), (
            f"Another program is using files of Velmo Books in {self.app.win()}. Nothing was "
            "changed.\n\nClose the program that uses them, and run the setup again."))
        # Once the box is answered the setup ends: nothing is left to do on a page.
        self.ended(setup, 2)
        self.assertEqual(windows(SETUP), [])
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
        page = texts(UNINSTALL)
        self.assertIn("Your books and logs stay where they are, in its data folder", page)
        self.assertIn(f"Edit 1019: {self.app.win()}\n", page)
        self.assertNotIn("Button 1001", page)  # no Browse: the folder is the install's
        self.assertIn("Button 1: &Uninstall\n", page)
        screenshot(UNINSTALL, "uninstall-confirm.png")
        keys(UNINSTALL, "Return")  # Uninstall
        self.assertEqual(self.box(UNINSTALL), (
            f"Velmo Books was removed. Your books and logs stay where they were:\n\n"
            f"{self.app.win('data')}\n\nInstalling Velmo Books into {self.app.win()} again "
            "uses them as they are."))
        self.assertTrue(winehost.wait_until(
            lambda: "Static 1201: Completing Velmo Books Uninstall\n" in texts(UNINSTALL), 30))
        self.assertIn(f"Your books and logs stay in:\n\n{self.app.win('data')}\n\n",
                      texts(UNINSTALL))
        screenshot(UNINSTALL, "uninstall-finish.png")
        self.finish(UNINSTALL)
        self.assertEqual(uninstaller.wait(30), 0)

        self.assertEqual(running(self.app, LAUNCHER), [])
        self.assertTrue(winehost.wait_until(
            lambda: not os.path.exists(os.path.join(self.app.dir, UNINSTALLER)), 10))
        self.assertEqual(self.app.read("data", "app.db", binary=True), books)


class ByHandOverAnInstall(Person):
    """The same person over an install, with the small setup: what it decides is tested,
    not the runtime it installs."""

    def setUp(self):
        self.setup = small_setup()

    def installed_older(self):
        self.app = Installed(self, self.setup, "Velmo Books Here")
        self.assertEqual(self.app.install(), 0)
        new = self.app.program_files()
        os.makedirs(self.app.data)
        with open(os.path.join(self.app.data, "app.db"), "wb") as f:
            f.write(b"SQLite format 3\0the books")
        self.app.age()
        return new

    def test_it_upgrades_the_install_in_place_and_refuses_another_folder(self):
        new = self.installed_older()
        self.app.launch("--background", env=SERVER)
        self.assertTrue(wait_port(True))
        old, books = self.app.program_files(), self.app.read("data", "app.db", binary=True)
        elsewhere = os.path.join(programs_dir(), "Velmo Books Elsewhere")
        setup = self.start(DRIVER, "run-line",  # typed: /D= is unquoted, spaces and all
                           f'"{self.app.wine.winpath(self.setup)}" /D={cpath(elsewhere)}')
        self.assertIn(f"Velmo Books is installed in {self.app.win()}, with its books.",
                      self.box(SETUP))
        self.ended(setup, 2)
        self.assertFalse(os.path.exists(elsewhere))
        self.assertEqual(self.app.program_files(), old)
        self.assertNotIn("quit requested by another program", self.app.log_lines())

        # Without /D=: no folder to choose, but what is installed where, and what happens.
        setup = self.start(self.setup, env=SERVER)
        window(SETUP)
        page = texts(SETUP)
        self.assertIn(f"Velmo Books {version()} is installed in:\n\n{self.app.win()}\n\n", page)
        self.assertIn("Your books and logs in its data folder stay as they are.", page)
        self.assertIn("Button 1: &Repair\n", page)
        self.assertNotIn("Edit", page)
        self.assertNotIn("B&rowse", page)
        screenshot(SETUP, "setup-upgrade.png")
        keys(SETUP, "Return")  # Repair
        self.assertTrue(winehost.wait_until(
            lambda: "Completing Velmo Books Setup" in texts(SETUP), 60, step=0.5))
        self.assertIn("Your books are where they were, in its data folder.", texts(SETUP))
        self.finish(SETUP)  # and "Start Velmo Books"
        self.ended(setup, 0)
        self.assertEqual(self.app.program_files(), new)
        self.assertEqual(self.app.read("data", "app.db", binary=True), books)
        self.assertFalse(os.path.exists(elsewhere))
        # The launcher it stopped runs again, and the finish page's start handed over to it.
        self.assertIn("quit requested by another program", self.app.log_lines())
        self.assertEqual(self.app.log().count(f"launcher {version()} started (--background)"), 2)
        self.assertEqual(len(running(self.app, LAUNCHER)), 1)
        self.assertTrue(wait_port(True))
        self.assertEqual(self.app.run("--stop").returncode, 0)

    def test_a_failed_upgrade_is_told_first_then_the_launcher_runs_again(self):
        self.installed_older()
        self.app.launch("--background", env=SERVER)
        self.assertTrue(wait_port(True))
        files = self.app.program_files()
        self.app.hold_file("run.js")

        setup = self.start(self.setup, env=SERVER)
        window(SETUP)
        keys(SETUP, "Return")  # Repair
        # The box comes while the launcher is stopped, and nothing covers it.
        self.assertTrue(winehost.wait_until(lambda: len(windows(SETUP)) == 2, 60),
                        "no box of the setup")
        self.assertEqual(running(self.app, LAUNCHER), [])
        self.assertTrue(self.app.no_box(500), "a box of the launcher shows")
        self.assertIn("Another program is using files of Velmo Books", self.box(SETUP))
        self.ended(setup, 2)
        self.assertTrue(winehost.wait_until(
            lambda: self.app.log().count(f"launcher {version()} started (--background)\n") == 2,
            30), "the launcher was not started again")
        self.assertTrue(wait_port(True))
        self.assertEqual(self.app.program_files(), files)


class ByHandAfterAnUninstall(Person):
    def test_the_folder_page_offers_the_books_that_an_uninstall_left(self):
        self.app = Installed(self, small_setup(), "Velmo Books Kept")
        self.assertEqual(self.app.install(), 0)
        os.makedirs(self.app.data)
        for name, content in (("app.db", b"SQLite format 3\0the books"),
                              ("launcher.log", b"launcher 10.80 started ()\n")):
            with open(os.path.join(self.app.data, name), "wb") as f:
                f.write(content)
        books = self.app.read("data", "app.db", binary=True)
        self.assertEqual(self.app.uninstall(), 0)
        self.assertTrue(winehost.wait_until(
            lambda: not os.path.exists(os.path.join(self.app.dir, UNINSTALLER)), 10))

        setup = self.start(self.app.setup, env=SERVER)
        self.page(SETUP, WELCOME)
        keys(SETUP, "Return")  # Next
        page = self.page(SETUP, FOLDER)
        self.assertIn(
            "Static 1006: The books that Velmo Books kept when it was uninstalled are in "
            f"{self.app.win('data')}. Install into that folder, as below, to go on with them; in "
            "another folder Velmo Books starts with new books.\n", page)
        self.assertIn(f"{FOLDER}{self.app.win()}\n", page)
        screenshot(SETUP, "setup-books-found.png")
        keys(SETUP, "Return")  # Install
        self.page(SETUP, FINISH)
        self.finish(SETUP)  # and "Start Velmo Books"
        self.ended(setup, 0)
        self.assertTrue(os.path.exists(self.app.exe))
        self.assertFalse(os.path.exists(os.path.join(programs_dir(), PRODUCT)))
        self.assertEqual(self.app.read("data", "app.db", binary=True), books)
        self.assertIsNone(registry.value(LEFT_BOOKS, "BooksLeftIn"))
        self.assertTrue(wait_port(True))
        self.assertEqual(self.app.run("--stop").returncode, 0)


class WaysOut(Person):
    """Every way out of the setup's pages and the uninstaller's ends the run with its
    exit code, and the log's last line says which; with the small setup."""

    def test_back_and_cancel_from_every_page(self):
        quit_setup = "Are you sure you want to quit Velmo Books Setup?"
        cases = [
            # (the program, over an install, the steps: a key on the page, or the answer to
            # the box that asks whether to quit, then what shows; the exit code)
            ("setup", False, [("Escape", quit_setup), ("no", WELCOME),
                              ("Escape", quit_setup), ("yes", None)], 1),
            # The folder page's Back leads to the welcome page, never out of the setup.
            ("setup", False, [("Return", FOLDER), ("alt+b", WELCOME),
                              ("Escape", quit_setup), ("yes", None)], 1),
            ("setup", False, [("Return", FOLDER), ("Escape", quit_setup), ("yes", None)], 1),
            ("setup", True, [("Escape", quit_setup), ("yes", None)], 1),
            # Once installed, the finish page has no way out but Finish: neither its
            # close, nor Cancel, nor Back does anything.
            ("setup", False, [("Return", FOLDER), ("Return", FINISH), ("alt+F4", FINISH),
                              ("Escape", FINISH), ("alt+b", FINISH), ("Return", None)], 0),
            ("uninstall", True, [("Escape", "Are you sure you want to quit Velmo Books "
                                            "Uninstall?"), ("yes", None)], 1),
        ]
        for program, over_an_install, steps, code in cases:
            with self.subTest(program=program, over_an_install=over_an_install, steps=steps), \
                    Installed(self, small_setup(), PRODUCT, default=True) as app:
                self.app = app
                if over_an_install:
                    self.assertEqual(app.install(), 0)
                log = LogSince()
                if program == "setup":
                    title, process = SETUP, self.start(app.setup, env=SERVER)
                    self.page(title, REPAIR if over_an_install else WELCOME)
                else:
                    title, process = UNINSTALL, self.start(app.win(UNINSTALLER))
                    self.page(title, FOLDER)
                showing = None
                for step, shows in steps:
                    if step in ("yes", "no"):
                        self.assertEqual(app.box(30000, caption=title, press=step)[1], said)
                    else:
                        keys(title, step)
                    if shows is not None and shows.startswith("Are you sure"):
                        said = shows
                    elif shows is not None:
                        if shows == showing:
                            time.sleep(1)  # a key that should change nothing has had its time
                        self.page(title, shows)
                        showing = shows
                self.ended(process, code)
                who = f"{program} {version()}: "
                lines = log.lines()
                self.assertEqual(lines[-1], who + f"finished, exit code {code}", lines)
                self.assertEqual(lines.count(who + "cancelled by the user"), 1 if code else 0)
                self.assertEqual(len([line for line in lines if "finished" in line]), 1, lines)


if __name__ == "__main__":
    unittest.main()
