"""Nobody else can change the program: the install folder gets an access list
of its own, and the launcher never runs with rights the setup was given.

Wine keeps no access lists on files: SetNamedSecurityInfoW succeeds, and
GetNamedSecurityInfoW then reports one made from the Unix mode bits, whatever
was set. So what is tested is what the setup asks Windows for, as Wine's trace
of the two calls shows it. And under Wine every process has the rights of the
Administrators (a program without a manifest even counts as elevated,
TokenElevationTypeFull): the setup's start of the launcher without those
rights is taken here every time.
"""

import os
import re
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import LAUNCHER, Installed, rights, run_line

import winehost  # noqa: E402
from install import running, wait_port  # noqa: E402
from setup_build import small_setup  # noqa: E402

SERVER = {"STANDIN_LISTEN_MS": "300", "STANDIN_EXIT_MS": "forever"}
TRACE = "-all,trace+security,trace+advapi"


def security_calls(trace):
    """(SDDL texts converted, (path, flags) of each SetNamedSecurityInfoW) in a trace."""
    def unescape(text):
        return text.replace("\\\\", "\\")
    sddl = [unescape(m) for m in re.findall(
        r'ConvertStringSecurityDescriptorToSecurityDescriptorW L"([^"]*)"', trace)]
    sets = [(unescape(path), int(flags)) for path, flags in re.findall(
        r'SetNamedSecurityInfoW L"([^"]*)" 1 (-?\d+)', trace)]
    return sddl, sets


class Rights(unittest.TestCase):
    def setUp(self):
        self.setup = small_setup()

    def test_the_folder_gets_an_access_list_for_the_user_system_and_administrators(self):
        user = rights(0)["user"]
        expected = f"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{user})"
        cases = [
            "a new folder",
            "an empty folder that was there",
            "an install with its books",
        ]
        for case in cases:
            with self.subTest(case), Installed(self, self.setup, "Velmo Books Rights") as app:
                if case == "an empty folder that was there":
                    os.makedirs(app.dir)
                elif case == "an install with its books":
                    self.assertEqual(app.install(), 0)
                    os.makedirs(app.data)
                    with open(os.path.join(app.data, "app.db"), "wb") as f:
                        f.write(b"SQLite format 3\0")
                rc, trace = run_line(f'"{app.wine.winpath(app.setup)}" /S /D={app.win()}',
                                     wine_debug=TRACE)
                self.assertEqual(rc, 0)
                sddl, sets = security_calls(trace)
                self.assertIn(expected, sddl)
                # DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION: nothing
                # inherited from the folders above; children inherit this one.
                self.assertEqual(sets, [(app.win(), 0x80000004 - (1 << 32))])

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
