"""The built executable carries the right headers and resources."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EXE = os.path.join(REPO, "build", "windows", "Velmo Books.exe")


class ExecutableResources(unittest.TestCase):
    def test_headers_resources_and_tray_icon(self):
        self.assertTrue(os.path.exists(EXE), "build the windows preset first")
        out = subprocess.run(
            [sys.executable, os.path.join(HERE, "check_pe.py"), EXE,
             "--ico", os.path.join(REPO, "resources", "app.ico")],
            capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_program_holds_the_same_ico_bytes(self):
        with open(os.path.join(REPO, "resources", "app.ico"), "rb") as f:
            ico = f.read()
        with open(EXE, "rb") as f:
            self.assertIn(ico, f.read())


if __name__ == "__main__":
    unittest.main()
