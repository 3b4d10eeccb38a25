#!/usr/bin/env python3
"""scripts/check_house.py: silent on the house as it is, and loud on an
include that runs up, a loop, and a folder that no plan names."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check_house.py")


class CheckHouse(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.tree = os.path.join(self.dir, "launcher")
        shutil.copytree(os.path.join(ROOT, "launcher"), self.tree)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def check(self):
        run = subprocess.run([sys.executable, SCRIPT, "--root", self.tree],
                             capture_output=True, text=True)
        return run.returncode, run.stdout

    def add(self, path, line):
        with open(os.path.join(self.tree, path), "a") as f:
            f.write(line + "\n")

    def test_the_house_as_it_is_prints_nothing(self):
        self.assertEqual(self.check(), (0, ""))

    def test_an_include_of_a_higher_folder_is_told(self):
        self.add("server/server.cpp", '#include "tray/tray_menu.h"')
        code, out = self.check()
        self.assertEqual(code, 1)
        self.assertIn("upward: server/server.cpp:", out)
        self.assertIn("includes tray/tray_menu.h (tray/ stands above server/)", out)
        self.assertIn("loop of places: ", out)

    def test_rooms_of_one_folder_that_include_each_other_are_a_loop(self):
        self.add("base/paths.h", '#include "base/log.h"')  # log includes paths
        code, out = self.check()
        self.assertEqual((code, out), (1, "loop of rooms: base/log -> base/paths -> base/log\n"))

    def test_a_loop_through_several_rooms_is_told_once(self):
        self.add("base/unicode.h", '#include "base/log.h"')  # log -> paths -> unicode
        code, out = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(out.count("loop of rooms: "), 1, out)
        self.assertIn("base/log", out)

    def test_a_folder_that_the_plan_does_not_name_is_told(self):
        os.mkdir(os.path.join(self.tree, "extra"))
        self.add("extra/thing.cpp", '#include "base/log.h"')
        code, out = self.check()
        self.assertEqual(code, 1)
        self.assertIn("not in the plan: extra/", out)


if __name__ == "__main__":
    unittest.main()
