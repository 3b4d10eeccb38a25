"""Runs build/windows/windows_tests.exe under the shared Wine session.

The build folder can be changed with VELMO_WINDOWS_BUILD; extra arguments for
GoogleTest (a --gtest_filter, say) can be given in VELMO_GTEST_ARGS.
"""

import os
import shlex
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))

import winehost  # noqa: E402

BUILD = os.environ.get("VELMO_WINDOWS_BUILD", os.path.join(ROOT, "build", "windows"))


class WindowsTests(unittest.TestCase):
    def test_windows_tests_pass_under_wine(self):
        exe = os.path.join(BUILD, "windows_tests.exe")
        self.assertTrue(os.path.exists(exe), f"build it first: {exe}")
        self.assertTrue(os.path.exists(os.path.join(BUILD, "standin.exe")),
                        "build the standin target too")
        args = shlex.split(os.environ.get("VELMO_GTEST_ARGS", ""))
        try:
            # About a minute alone: a test that hangs shows within minutes, not
            # at the end of the whole run.
            result = winehost.session().run(exe, "--gtest_color=no", *args, timeout=420)
        except subprocess.TimeoutExpired as hung:
            # What ran up to the hang: the last "[ RUN" line names the test.
            print((hung.stdout or b"").decode(errors="replace"))
            print((hung.stderr or b"").decode(errors="replace"))
            raise
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        print(output)
        self.assertEqual(result.returncode, 0, "windows_tests.exe failed; output above")


if __name__ == "__main__":
    unittest.main()
