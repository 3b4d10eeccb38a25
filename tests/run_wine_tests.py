#!/usr/bin/env -S /usr/bin/python3
"""Runs every test that needs Windows, under one Wine session: the Windows-side
tests of the platform seam, the executable's resources, the sample bundle, and
the end-to-end tests of the launcher.

Usage: tests/run_wine_tests.py [-k PATTERN] [folder ...]
"""

import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

FOLDERS = ["windows", "resources", "bundle", "e2e"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-k", action="append", default=[], help="only tests matching this")
    parser.add_argument("folders", nargs="*", default=FOLDERS)
    args = parser.parse_args()

    import winehost
    started = time.monotonic()
    winehost.session()
    print(f"wine session ready in {time.monotonic() - started:.1f} s", flush=True)

    loader = unittest.TestLoader()
    if args.k:
        loader.testNamePatterns = [f"*{k}*" for k in args.k]
    suite = unittest.TestSuite()
    for folder in args.folders:
        path = os.path.join(HERE, folder)
        if os.path.isdir(path):
            suite.addTests(loader.discover(path, pattern="test*.py", top_level_dir=path))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
