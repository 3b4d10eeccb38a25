"""Nobody else can change the program: the install folder gets an access list
of its own and the user as its owner, a folder that another account owns (or
anything in it) is refused, the setup's log is never written through a link,
and the launcher never runs with rights the setup was given.

Wine keeps no access lists on files: SetNamedSecurityInfoW succeeds, and
GetNamedSecurityInfoW then reports one made from the Unix mode bits, whatever
was set; an owner that is set is kept nowhere either. So what is tested is what
the setup asks Windows for, as Wine's trace of the calls shows it. What Wine
does show: a folder made with a descriptor gets the Unix mode that the
descriptor's list maps to, and a file of another Unix user has another owner
(Anonymous Logon, S-1-5-7), which is how the refusal is tested for real. And
under Wine every process has the rights of the Administrators (a program
without a manifest even counts as elevated, TokenElevationTypeFull): the
setup's start of the launcher without those rights is taken here every time.
"""

import os
import re
import shutil
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import (LAUNCHER, UNINSTALL_KEY, Installed, LogSince, programs_dir, rights,
                        run_line, temp_dir, tree)

import registry  # noqa: E402
import winehost  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import small_setup, version  # noqa: E402

SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}
TRACE = "-all,trace+security,trace+advapi,trace+file"
# The owner of a file of another Unix user, as Wine names it.
ANONYMOUS = r"NT AUTHORITY\ANONYMOUS LOGON, S-1-5-7"


def security_calls(trace):
    """(SDDL texts converted, (path, flags) of each SetNamedSecurityInfoW) in a trace."""
    def unescape(text):
        return text.replace("\\\\", "\\")
    sddl = [unescape(m) for m in re.findall(
        r'ConvertStringSecurityDescriptorToSecurityDescriptorW L"([^"]*)"', trace)]
    sets = [(unescape(path), int(flags)) for path, flags in re.findall(
        r'SetNamedSecurityInfoW L"([^"]*)" 1 (-?\d+)', trace)]
    return sddl, sets


def made_with_descriptor(trace, folder):
    """For each NtCreateFile that would make the folder (FILE_CREATE), in turn, whether
    it was given a security descriptor (the first one made it: later ones find it)."""
    name = re.escape(folder.replace("\\", "\\\\"))
    return [sec != "(nil)" for sec in re.findall(
        rf'NtCreateFile .* name=L"\\\\\?\?\\\\{name}" .* sec=(\S+) .* disp=2 ', trace)]


def owners_read(trace):
    """The paths whose owner the setup read: opened as they are, a folder too and a
    link as itself (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)."""
    return {path.replace("\\\\", "\\") for path in re.findall(
        r'CreateFileW L"([^"]*)" FILE_SHARE_READ FILE_SHARE_WRITE FILE_SHARE_DELETE  '
        r'creation 3 attributes 0x2200000\n', trace)}


class Rights(unittest.TestCase):
    def setUp(self):
        self.setup = small_setup()

    def test_the_folder_gets_an_access_list_and_owner_for_the_user_system_and_administrators(
            self):
        user = rights(0)["user"]
        # The owner too: the user, whoever made the folder.
        expected = f"O:{user}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{user})"
        cases = [
            "a new folder",
            "a new folder in a new folder",
            "an empty folder that was there",
            "an install with its books",
        ]
        for case in cases:
            above = os.path.join(programs_dir(), "Velmo Books Above")
            folder = (os.path.join(above, "Velmo Books") if case == "a new folder in a new folder"
                      else "Velmo Books Rights")
            self.addCleanup(shutil.rmtree, above, True)
            with self.subTest(case), Installed(self, self.setup, folder) as app:
                if case == "an empty folder that was there":
                    os.makedirs(app.dir)
                elif case == "an install with its books":
                    self.assertEqual(app.install(), 0)
                    os.makedirs(os.path.join(app.data, "replaced-20260314-090000"))
                    for rel in ("app.db", os.path.join("replaced-20260314-090000", "app.db")):
                        with open(os.path.join(app.data, rel), "wb") as f:
                            f.write(b"SQLite format 3\0")
                before = os.path.isdir(app.dir)
                entries = {app.win()} | {app.win(rel) for rel in tree(app.dir)} | {
                    app.win(os.path.relpath(os.path.join(root, name), app.dir))
                    for root, dirs, _ in os.walk(app.dir) for name in dirs}
                rc, trace = run_line(f'"{app.wine.winpath(app.setup)}" /S /D={app.win()}',
                                     wine_debug=TRACE)
                self.assertEqual(rc, 0)
                sddl, sets = security_calls(trace)
                self.assertIn(expected, sddl)
                if not before:
                    # Made with that descriptor, never open to others for a moment: Wine
                    # gives it the mode the list maps to (a folder made plainly is 0775).
                    self.assertEqual(made_with_descriptor(trace, app.win())[:1], [True])
                    self.assertEqual(os.stat(app.dir).st_mode & 0o007, 0)
                    self.assertEqual(sets, [])
                else:
                    self.assertNotIn(True, made_with_descriptor(trace, app.win()))
                    # Everything in it had its owner read first, data\ included.
                    self.assertEqual(owners_read(trace) & entries, entries)
                    # DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION:
                    # nothing inherited from the folders above; children inherit this one.
                    # Then OWNER_SECURITY_INFORMATION.
                    self.assertEqual(sets, [(app.win(), 0x80000004 - (1 << 32)), (app.win(), 1)])

    def test_a_folder_that_another_account_owns_or_anything_in_it_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("files of another Unix user need root here")
        cases = [
            # (over an install, what another account owns: relative to the install folder)
            (False, ""),
            (False, "data"),
            (False, os.path.join("data", "app.db")),
            (False, os.path.join("data", "replaced-20260314-090000", "app.db")),
            (True, os.path.join("runtime", "node.exe")),
            (True, os.path.join("data", "app.db")),
        ]
        for upgrade, foreign in cases:
            with self.subTest(upgrade=upgrade, foreign=foreign), \
                    Installed(self, self.setup, "Velmo Books Owned") as app:
                if upgrade:
                    self.assertEqual(app.install(), 0)
                # What an uninstall leaves, and a restore before it.
                os.makedirs(os.path.join(app.data, "replaced-20260314-090000"))
                for rel in ("app.db", "launcher.log",
                            os.path.join("replaced-20260314-090000", "app.db")):
                    with open(os.path.join(app.data, rel), "wb") as f:
                        f.write(b"SQLite format 3\0")
                os.chown(os.path.join(app.dir, foreign), 65534, 65534)
                before, entry = tree(app.dir), registry.values(UNINSTALL_KEY)
                log = LogSince()

                self.assertEqual(app.install(), 2)
                self.assertEqual(tree(app.dir), before)
                self.assertEqual(registry.values(UNINSTALL_KEY), entry)
                who = f"setup {version()}: "
                self.assertIn(who + f"refused: {app.win(foreign) if foreign else app.win()} "
                              f"belongs to another account of this computer ({ANONYMOUS}), which "
                              "could change the program there and read your books. Choose "
                              "another folder, or have an administrator make you its owner. "
                              "Nothing was installed.", log.lines())
                self.assertEqual(log.lines()[-1], who + "finished, exit code 2")

    def test_the_log_is_never_written_through_a_second_name(self):
        # Wine follows a Unix symbolic link whatever the flags, and shows it as the file
        # it points to; what it can show is a hard link: a file with a second name.
        app = Installed(self, self.setup)
        log = os.path.join(temp_dir(), "Velmo Books Setup.log")
        if os.path.exists(log):
            os.replace(log, log + ".kept")
            self.addCleanup(os.replace, log + ".kept", log)
        elsewhere = os.path.join(app.root, "someone else's file.txt")
        with open(elsewhere, "w") as f:
            f.write("not the setup's\n")
        refused = f'"{app.wine.winpath(app.setup)}" /S /d={app.win()}'

        os.link(elsewhere, log)
        try:
            self.assertEqual(run_line(refused), 2)
        finally:
            os.remove(log)
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "not the setup's\n")
        # A log of its own is written as ever.
        self.assertEqual(run_line(refused), 2)
        with open(log, encoding="utf-8", newline="") as f:
            written = f.read()
        self.assertTrue(written.endswith(f"setup {version()}: finished, exit code 2\r\n"),
                        written)

    def test_the_launcher_it_starts_has_no_administrator_rights(self):
        self.assertEqual(rights(0)["administrators"], "yes",
                         "under Wine every program runs with the Administrators' rights")
        app = Installed(self, self.setup)
        self.assertEqual(app.install(), 0)
        app.launch("--background", env=SERVER)
        self.assertTrue(wait_port(True))
        self.assertEqual(rights(running(app, LAUNCHER)[0])["administrators"], "yes")

        # An upgrade stops it and starts it again, as the setup's own child.
        self.assertEqual(app.install(env=SERVER), 0)
        self.assertTrue(winehost.wait_until(lambda: app.log().count("started (--background)")
                                            == 2, 30))
        self.assertTrue(wait_port(True))
        for program in (LAUNCHER, "node.exe"):
            pids = running(app, program)
            self.assertEqual(len(pids), 1, program)
            self.assertEqual(rights(pids[0])["administrators"], "no", program)
        # It works as ever: "--stop" ends it.
        self.assertEqual(app.run("--stop").returncode, 0)
        self.assertTrue(wait_port(False, 20))
        self.assertTrue(winehost.wait_until(lambda: not running(app, LAUNCHER), 20))


if __name__ == "__main__":
    unittest.main()
