"""Where the setup installs: over an install it upgrades that one in place and
never starts a second, empty one elsewhere; after an uninstall it goes where
the books stay; it never goes back to an older version; it refuses a /D= it
cannot honour and a folder that holds another program's files; and every
refusal is in its log."""

import os
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, LEFT_BOOKS, PRODUCT, UNINSTALL_KEY, UNINSTALLER, Installed,
                        LogSince, cpath, programs_dir, run_line, shortcut, shortcut_path, tree)

import registry  # noqa: E402
import winehost  # noqa: E402
from setup_build import small_setup, version  # noqa: E402


def books(app):
    """Books and a log in the data folder, as a launcher that ran there leaves them."""
    os.makedirs(app.data, exist_ok=True)
    with open(os.path.join(app.data, "app.db"), "wb") as f:
        f.write(b"SQLite format 3\0the books of " + app.dir.encode())
    with open(os.path.join(app.data, "launcher.log"), "w") as f:
        f.write("2026-03-14 09:00:00 launcher 10.80 started ()\n")
    return tree(app.data)


class InstallPlace(unittest.TestCase):
    def setUp(self):
        self.setup = small_setup()
        self.command = f'"{winpath(self.setup)}" /S'

    def assert_refused(self, log, reason):
        lines = log.lines()
        who = f"setup {version()}: "
        self.assertTrue(any(line.startswith(who + "refused: " + reason) for line in lines),
                        "\n".join(lines))
        self.assertEqual(lines[-1], who + "finished, exit code 2")

    def installed_older(self, folder):
        """An install with books, its program files made to differ from the setup's."""
        app = Installed(self, self.setup, folder)
        self.assertEqual(app.install(), 0)
        self.new_files = app.program_files()
        self.data = books(app)
        app.age()
        return app

    def test_over_an_install_a_folder_elsewhere_is_refused_and_the_install_upgraded(self):
        a = self.installed_older("Velmo Books A")
        b = os.path.join(programs_dir(), "Velmo Books B")
        cases = [
            # (the folder given with /D=, as typed; whether it names the install's)
            (cpath(b), False),
            (a.win().upper(), True),
            (a.win() + "\\", True),
            (a.win() + r"\..\Velmo Books A", True),
        ]
        for given, same in cases:
            with self.subTest(given=given):
                old = a.program_files()
                log = LogSince()
                rc = run_line(f"{self.command} /D={given}")
                self.assertFalse(os.path.exists(b), "a second install was made")
                self.assertEqual(tree(a.data), self.data)
                self.assertEqual(registry.value(UNINSTALL_KEY, "InstallLocation")[1], a.win())
                self.assertEqual(shortcut(shortcut_path())["target"], a.win(LAUNCHER))
                if same:
                    self.assertEqual(rc, 0)
                    self.assertEqual(a.program_files(), self.new_files)
                    a.age()
                else:
                    self.assertEqual(rc, 2)
                    self.assertEqual(a.program_files(), old)
                    self.assert_refused(log, (
                        f"Velmo Books is installed in {a.win()}, with its books. The setup "
                        f"upgrades it there and installs no second copy in {cpath(b)}. Run the "
                        "setup without /D=, or uninstall Velmo Books first (its books stay in "
                        f"{a.win('data')}). Nothing was changed."))
        # Without /D= it goes where the install is.
        self.assertEqual(run_line(self.command), 0)
        self.assertEqual(a.program_files(), self.new_files)
        self.assertEqual(tree(a.data), self.data)
        self.assertFalse(os.path.exists(b))

    def test_an_older_version_never_replaces_a_newer_one(self):
        major, minor = (int(n) for n in version().split("."))
        cases = [
            # (the installed version as its entry says; accepted)
            (f"{major}.{minor + 1}", False),
            (f"{major}.{minor + 14}", False),  # compared as numbers: 10.100 is newer than 10.86
            (version(), True),  # a repair
            (f"{major - 1}.99", True),
            # No readable version in the entry: the installed launcher's own tells.
            ("newest", True),
        ]
        for installed, accepted in cases:
            with self.subTest(installed=installed), \
                    Installed(self, self.setup, "Velmo Books Versions") as app:
                self.assertEqual(app.install(), 0)
                data = books(app)
                app.age()
                old = app.program_files()
                registry.set_value(UNINSTALL_KEY, "DisplayVersion", registry.REG_SZ, installed)
                log = LogSince()

                rc = app.install()
                self.assertEqual(tree(app.data), data)
                if accepted:
                    self.assertEqual(rc, 0)
                    self.assertNotEqual(app.program_files(), old)
                    self.assertEqual(registry.value(UNINSTALL_KEY, "DisplayVersion")[1],
                                     version())
                else:
                    self.assertEqual(rc, 2)
                    self.assertEqual(app.program_files(), old)
                    self.assertEqual(registry.value(UNINSTALL_KEY, "DisplayVersion")[1],
                                     installed)
                    self.assert_refused(log, (
                        f"Velmo Books {installed} is installed in {app.win()}: a newer version "
                        f"than this setup's {version()}, which may not read books that the "
                        "newer version has changed. Nothing was changed."))

        # Neither the entry nor the launcher tells: nothing is replaced on a guess.
        with Installed(self, self.setup, "Velmo Books Versions") as app:
            self.assertEqual(app.install(), 0)
            registry.delete_value(UNINSTALL_KEY, "DisplayVersion")
            os.remove(app.exe)
            old = app.program_files()
            log = LogSince()
            self.assertEqual(app.install(), 2)
            self.assertEqual(app.program_files(), old)
            self.assert_refused(log, "The setup cannot tell which version of Velmo Books is "
                                     f"installed in {app.win()}")

    def test_a_folder_argument_it_cannot_honour_is_refused(self):
        given = cpath(os.path.join(programs_dir(), "Velmo Books Given"))
        # The box's example stands on its own; in the log a full stop ends it.
        example = (f'for example: "Velmo Books Setup {version()}.exe" /S '
                   r"/D=C:\Users\Name\Velmo Books. Nothing was installed.")
        misplaced = ("The folder given with /D= cannot be used: /D= must come last on the "
                     "command line, unquoted even when the path holds spaces, " + example)
        cases = [
            # (the command line after the setup's name, the reason logged or how it begins)
            (f'/S "/D={given}"', misplaced),
            (f"/S /d={given}", "The folder given with /d= cannot be used: the setup takes a "
             "folder only from /D= in capital letters, last on the command line and unquoted "
             "even when the path holds spaces, " + example),
            (f"/S /D={given} /NCRC",  # not last: "Velmo Books Given NCRC" would be the folder
             "The folder given with /D= cannot be used: /D= must come last on the command line, "
             f'and "{given} /NCRC" is not a folder. Nothing was installed.'),
            ("/S /D=Velmo Books", "The folder given with /D= cannot be used: "),
            ("/S /D=C:\\Velmo|Books", "The folder given with /D= cannot be used: "),
            ("/S /D=", "The folder given with /D= cannot be used: "),
        ]
        for arguments, reason in cases:
            # Whatever a case gets wrong is removed before the next.
            with self.subTest(arguments=arguments), \
                    Installed(self, self.setup, "Velmo Books Given"):
                log = LogSince()
                self.assertEqual(run_line(f'"{winpath(self.setup)}" {arguments}'), 2)
                self.assertFalse(os.path.exists(programs_dir()), "something was installed")
                self.assertIsNone(registry.values(UNINSTALL_KEY))
                self.assertFalse(os.path.exists(shortcut_path()))
                self.assert_refused(log, reason)

    def test_the_books_that_an_uninstall_left_are_found_again(self):
        old = Installed(self, self.setup, "Velmo Books Old")
        self.assertEqual(old.install(), 0)
        data = books(old)
        self.assertEqual(old.uninstall(), 0)
        self.assertTrue(winehost.wait_until(
            lambda: not os.path.exists(os.path.join(old.dir, UNINSTALLER)), 10))
        # The uninstaller remembers where it kept them.
        self.assertEqual(registry.value(LEFT_BOOKS, "BooksLeftIn"), (registry.REG_SZ, old.win()))
        who = f"setup {version()}: "
        found = who + f"found the books that an uninstall left in {old.win('data')}"

        # /D= elsewhere is obeyed: the books stay where they are, and remembered.
        with Installed(self, self.setup, "Velmo Books Elsewhere") as elsewhere:
            log = LogSince()
            self.assertEqual(elsewhere.install(), 0)
            self.assertTrue(os.path.exists(elsewhere.exe))
            self.assertIn(found, log.lines())
            self.assertIn(who + f"the books that an uninstall left stay in {old.win('data')}",
                          log.lines())
            self.assertEqual(registry.value(LEFT_BOOKS, "BooksLeftIn")[1], old.win())
        self.assertEqual(tree(old.data), data)

        # Without /D= the setup goes where they are, and they are in use again.
        log = LogSince()
        self.assertEqual(run_line(self.command), 0)
        self.assertTrue(os.path.exists(old.exe))
        self.assertEqual(tree(old.data), data)
        self.assertEqual(registry.value(UNINSTALL_KEY, "InstallLocation")[1], old.win())
        self.assertIn(found, log.lines())
        self.assertIn(who + f"the books left in {old.win('data')} are in use again", log.lines())
        self.assertIsNone(registry.values(LEFT_BOOKS))
        self.assertFalse(os.path.exists(os.path.join(programs_dir(), PRODUCT)))

        # Books that are gone since are not offered: the setup goes to its own default.
        self.assertEqual(old.uninstall(), 0)
        self.assertEqual(registry.value(LEFT_BOOKS, "BooksLeftIn")[1], old.win())
        os.remove(os.path.join(old.data, "app.db"))
        with Installed(self, self.setup, PRODUCT, default=True) as default:
            log = LogSince()
            self.assertEqual(default.install(), 0)
            self.assertTrue(os.path.exists(default.exe))
            self.assertIn(who + f"the books that an uninstall left in {old.win('data')} are not "
                          "there any more", log.lines())

    def test_a_folder_holding_another_programs_files_is_refused(self):
        cases = [
            # ({file: content} already in the folder, or a file in its place; accepted)
            ({}, True),
            ({"run.js": "another program's server\n"}, False),
            ({"backup.js": "another program's backup\n"}, False),
            ({"notes.txt": "my notes\n"}, False),
            ({os.path.join("data", "app.db"): "another program's data\n"}, False),
            # What an uninstall of Velmo Books leaves: its books, and its log.
            ({os.path.join("data", "app.db"): "SQLite format 3\0books\n",
              os.path.join("data", "launcher.log"): "launcher 10.80 started ()\n"}, True),
            ("a file", False),
        ]
        for content, accepted in cases:
            with self.subTest(content=content), \
                    Installed(self, self.setup, "Velmo Books Place") as app:
                os.makedirs(os.path.dirname(app.dir), exist_ok=True)
                if isinstance(content, str):
                    with open(app.dir, "w") as f:
                        f.write(content)
                else:
                    os.makedirs(app.dir)
                    for rel, text in content.items():
                        os.makedirs(os.path.dirname(os.path.join(app.dir, rel)), exist_ok=True)
                        with open(os.path.join(app.dir, rel), "w") as f:
                            f.write(text)
                before = tree(app.dir) if os.path.isdir(app.dir) else None
                log = LogSince()

                rc = app.install()
                if accepted:
                    self.assertEqual(rc, 0)
                    self.assertTrue(os.path.exists(app.exe))
                    self.assertEqual({rel: h for rel, h in tree(app.dir).items()
                                      if rel.startswith("data" + os.sep)}, before)
                else:
                    self.assertEqual(rc, 2)
                    self.assertIsNone(registry.values(UNINSTALL_KEY))
                    if before is None:
                        self.assertTrue(os.path.isfile(app.dir))
                        self.assert_refused(log, f"{app.win()} is a file, not a folder.")
                    else:
                        self.assertEqual(tree(app.dir), before)
                        self.assert_refused(log, (
                            f"The folder {app.win()} already holds files of another program "
                            f"(such as {sorted(content)[0].split(os.sep)[0]}), which the setup "
                            "would overwrite."))


def winpath(path):
    return winehost.session().winpath(path)


if __name__ == "__main__":
    unittest.main()
