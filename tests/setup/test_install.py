"""A silent install from the built setup into the worker's new prefix: the files,
the Start menu shortcut, the Apps and features entry, and the launcher started
from the shortcut serving the page with the real runtime."""

import os
import re
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, PROGRAM_FILES, UNINSTALL_KEY, UNINSTALLER, Installed, digest,
                        get, programs_dir, shortcut, shortcut_path)

import registry  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import REPO, RELEASE, sample_setup, version  # noqa: E402


def support_address():
    """The support address that the launcher's boxes quote."""
    with open(os.path.join(REPO, "launcher", "constants.h")) as f:
        return re.search(r'supportAddress = "([^"]+)"', f.read()).group(1)


class SilentInstall(unittest.TestCase):
    def setUp(self):
        self.setup = sample_setup()

    def assert_nothing_installed(self):
        self.assertFalse(os.path.exists(programs_dir()), "the prefix has seen an install")
        self.assertFalse(os.path.exists(shortcut_path()))
        self.assertIsNone(registry.values(UNINSTALL_KEY))

    def test_installs_the_program_and_the_shortcut_starts_it(self):
        cases = [
            # (folder under %LOCALAPPDATA%\Programs, given with /D=)
            ("Velmo Books", False),
            ("Velmo Bøøks Ünï 2", True),
        ]
        for folder, given in cases:
            with self.subTest(folder=folder, given=given):
                self.assert_nothing_installed()
                with Installed(self, self.setup, folder, default=not given) as app:
                    self.assertEqual(app.install(), 0)

                    # The files, byte for byte those of the release folder, and nothing more:
                    # no data folder before the launcher first runs.
                    release = {rel: digest(os.path.join(RELEASE, rel))
                               for rel in PROGRAM_FILES if rel != UNINSTALLER}
                    files = app.program_files()
                    self.assertEqual(sorted(files), sorted(PROGRAM_FILES))
                    self.assertEqual({rel: files[rel] for rel in release}, release)
                    self.assertFalse(os.path.exists(app.data))
                    self.assertEqual(running(app, LAUNCHER), [],
                                     "a fresh silent install starts nothing")

                    link = shortcut(shortcut_path())
                    self.assertEqual(link["target"], app.win(LAUNCHER))
                    self.assertEqual(link["arguments"], "")
                    self.assertEqual(link["folder"], app.win())
                    self.assertEqual((link["icon"], link["index"]), (app.win(LAUNCHER), "0"))

                    entry = registry.values(UNINSTALL_KEY)
                    size_kib = entry.pop("EstimatedSize")
                    uninstaller = f'"{app.win(UNINSTALLER)}"'
                    self.assertEqual(entry, {
                        "DisplayName": (registry.REG_SZ, "Velmo Books"),
                        "DisplayVersion": (registry.REG_SZ, version()),
                        "Publisher": (registry.REG_SZ, "Velmo Software"),
                        "DisplayIcon": (registry.REG_SZ, app.win(LAUNCHER) + ",0"),
                        "InstallLocation": (registry.REG_SZ, app.win()),
                        "UninstallString": (registry.REG_SZ, uninstaller),
                        "QuietUninstallString": (registry.REG_SZ, uninstaller + " /S"),
                        # Apps and features' support link, and the maker's site.
                        "HelpLink": (registry.REG_SZ, "mailto:" + support_address()),
                        "URLInfoAbout": (registry.REG_SZ, "https://velmobooks.com"),
                        "NoModify": (registry.REG_DWORD, 1),
                        "NoRepair": (registry.REG_DWORD, 1),
                    })
                    installed = sum(os.path.getsize(os.path.join(app.dir, rel))
                                    for rel in PROGRAM_FILES)
                    self.assertEqual(size_kib[0], registry.REG_DWORD)
                    self.assertAlmostEqual(size_kib[1], installed / 1024, delta=4)

                    # As the Start menu starts it: the target, in the shortcut's folder.
                    app.spawn_program(link["target"], cwd=link["folder"])
                    self.assertTrue(wait_port(True, 90), "nothing answers on port 3001")
                    status, page = get(app, "/")
                    self.assertEqual(status, 200)
                    self.assertIn("<h1>Velmo Books</h1>", page)
                    self.assertTrue(app.wait_log(f"launcher {version()} started ()\n"))
                    self.assertEqual(app.run("--stop").returncode, 0)
                    self.assertTrue(wait_port(False, 20))


if __name__ == "__main__":
    unittest.main()
