"""The named events and mutex of the launcher, made first by another account
in the same Windows session (as a program started with runas would): never
used, and said so."""

import os
import subprocess

import winehost
from install import DRIVER, InstallTest


def refusal(name):
    return ("Velmo Books did not start, for your safety.\n\nAnother account on this computer has "
            "made an object that Velmo Books uses to talk to itself (" + name + "). Through "
            "it, a program of that account could stop Velmo Books or keep it from starting.\n\n"
            "Sign out of Windows and in again, or restart the computer, and then try again. If "
            "it keeps happening, ask your administrator to check the programs that run on this "
            "computer. Your books are not affected.")


class ObjectsOfAnotherAccount(InstallTest):
    def squat(self, kind, name):
        """Another account's program makes the object first and keeps it."""
        out = os.path.join(self.app.root, "squat.txt")
        with open(out, "wb") as f:
            p = subprocess.Popen(["wine", DRIVER, "squat", kind, name], env=self.app.wine.env,
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL)
        self.addCleanup(p.kill)

        def said():
            with open(out) as f:
                return "held" in f.read() or p.poll() is not None

        self.assertTrue(winehost.wait_until(said, 30) and p.poll() is None, f"no {name}")
        return p

    def test_an_object_another_account_made_first_is_never_used(self):
        for kind, name, args in [("mutex", r"Local\VelmoBooks-running-3001", ()),
                                 ("event", r"Local\VelmoBooks-quit-3001", ("--background",)),
                                 ("event", r"Local\VelmoBooks-open-3001", ("--stop",))]:
            with self.subTest(name):
                squatter = self.squat(kind, name)
                launcher = self.app.start(*args)
                self.assertEqual(self.app.box(), ("error", refusal(name)))
                self.assertEqual(launcher.wait(timeout=30), 0)
                self.assertEqual(self.app.driver("tray-exists")[0], 1, "no icon")
                self.assertEqual(self.app.log_lines().count(
                    f"not started: {name} was made by another account"), 1)
                self.assertFalse(any("started (" in line for line in self.app.log_lines()))
                squatter.kill()
                squatter.wait(timeout=30)
        self.assertEqual(self.app.server_pids(), [])
        self.assertFalse(winehost.port_open())
