#!/usr/bin/env -S /usr/bin/python3
"""Runs every test that needs Windows under Wine: the Windows side of the
platform seam, the executable's resources, the sample bundle, and the
end-to-end tests of the launcher.

The tests that never touch the launcher's port 127.0.0.1:3001 run in a second
process with a Wine session of its own, beside the ones that do, which must run
one after another.

Usage: tests/run_wine_tests.py [-k PATTERN] [folder ...]
"""

import argparse
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

FOLDERS = ["windows", "resources", "bundle", "e2e"]
# Tests of these modules neither listen on nor depend on port 3001.
PORT_FREE = {"test_windows", "test_resources", "test_reproducible", "test_bundle", "test_backup",
             "test_backup_faults", "test_autostart"}


def suite_of(folders, patterns, port_free):
    loader = unittest.TestLoader()
    if patterns:
        loader.testNamePatterns = [f"*{k}*" for k in patterns]
    suite = unittest.TestSuite()

    def add(tests):
        for t in tests:
            if isinstance(t, unittest.TestSuite):
                add(t)
            elif (type(t).__module__ in PORT_FREE) == port_free:
                suite.addTest(t)
    for folder in folders:
        path = os.path.join(HERE, folder)
        if os.path.isdir(path):
            add(loader.discover(path, pattern="test*.py", top_level_dir=path))
    return suite


def run(folders, patterns, port_free):
    import winehost
    started = time.monotonic()
    winehost.session()
    print(f"wine session ready in {time.monotonic() - started:.1f} s", flush=True)
    suite = suite_of(folders, patterns, port_free)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-k", action="append", default=[], help="only tests matching this")
    parser.add_argument("--group", choices=["port", "port-free"], help=argparse.SUPPRESS)
    parser.add_argument("folders", nargs="*", default=FOLDERS)
    args = parser.parse_args()
    if args.group:
        return run(args.folders, args.k, args.group == "port-free")

    # Two groups side by side; each prints when it is done, so logs stay readable.
    base = [sys.executable, os.path.abspath(__file__)] + sum((["-k", k] for k in args.k), [])
    logs, procs = {}, {}
    for group in ("port-free", "port"):
        logs[group] = open(os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                        f"velmo-wine-tests-{os.getpid()}-{group}.log"), "w+")
        procs[group] = subprocess.Popen(base + ["--group", group] + args.folders,
                                        stdout=logs[group], stderr=subprocess.STDOUT)
    rc = 0
    for group in ("port-free", "port"):
        rc |= procs[group].wait()
        logs[group].seek(0)
        print(f"==== {group} tests ====", flush=True)
        sys.stdout.write(logs[group].read())
        logs[group].close()
        os.unlink(logs[group].name)
    return rc


if __name__ == "__main__":
    sys.exit(main())
