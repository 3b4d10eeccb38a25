#!/usr/bin/env -S /usr/bin/python3
"""Runs every test that needs Windows under Wine: the Windows side of the
platform seam, the executable's resources, the sample bundle, the
end-to-end tests of the launcher, and the setup.

The tests run in several worker processes side by side, each with a Wine
session of its own. As root, every worker also gets a network namespace with a
loopback of its own, so each has its own 127.0.0.1:3001: workers never meet on
the launcher's port, nor on a real server that the machine itself runs there.
Test classes go to whichever worker is free, the longest first. Without root
(no namespaces), the tests that never touch port 3001 run in one worker beside
a second that runs the port's tests one after another.

Usage: tests/run_wine_tests.py [-k PATTERN] [-j WORKERS] [folder ...]
"""

import argparse
import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

FOLDERS = ["windows", "resources", "bundle", "e2e", "setup"]
# Tests of these modules neither listen on nor depend on port 3001.
PORT_FREE = {"test_windows", "test_resources", "test_reproducible", "test_bundle", "test_backup",
             "test_backup_faults", "test_autostart", "test_signing", "test_setup_file",
             "test_place"}
# Seconds a class took on this machine, to hand out the long ones first; a
# class not listed counts as short.
COST = {"WindowsTests": 120, "BadServers": 130, "ReproducibleBuild": 170, "Soak": 85,
        "Backup": 60, "BackupFaults": 90, "TrayMenu": 60, "ServerTest": 40, "AbruptEnd": 30,
        "ServerStart": 40, "BackupWhileTheServerWrites": 25, "StartScript": 110,
        "PlainCopyWhileTheServerWrites": 50, "Upgrade": 65, "Uninstall": 90,
        "BlockedUpgrade": 85, "ByHand": 75, "SilentInstall": 20, "TwoPeople": 75,
        "Refusals": 50, "InstallPlace": 36, "OtherInstall": 40, "ByHandOverAnInstall": 30,
        "Rights": 25, "FailedUpgrade": 12, "WaysOut": 55, "SlowStop": 18,
        "ReportFromTheMenu": 45, "TwoPeopleAtOnce": 60, "AServerThatDoesNotAskForTheKey": 15, "ReportMode": 25, "RestoreByHand": 80, "RestoreCutShort": 90,
        "FailingAutomaticBackup": 50, "AutomaticBackups": 25,
        "DamagedBooks": 40, "CouldNotStart": 170, "WayBack": 25,
        "GoodUpdate": 80, "NoLoop": 75, "Authenticode": 65, "RefusedUpdates": 45,
        "SlowFeed": 50, "LoopbackRelay": 20, "TimerWhileAPersonWorks": 25,
        "SecondPlace": 110, "ServerRestarts": 110, "ServerThatCannotStart": 25,
        "TrayLooks": 30, "TrayAtScales": 30, "DamagedBooksAfterAnEnd": 25}


def isolated():
    """Whether each worker can have a loopback of its own."""
    return (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare")
            and shutil.which("ip")
            and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0)


def test_classes(folders, patterns):
    """{"module.Class": [test, ...]} of every test that matches."""
    loader = unittest.TestLoader()
    if patterns:
        loader.testNamePatterns = [f"*{k}*" for k in patterns]
    found = {}

    def add(tests):
        for t in tests:
            if isinstance(t, unittest.TestSuite):
                add(t)
            elif isinstance(t, unittest.loader._FailedTest):
                raise SystemExit(f"cannot load {t.id()}: {t._exception}")
            else:
                found.setdefault(f"{type(t).__module__}.{type(t).__name__}", []).append(t)
    for folder in folders:
        path = os.path.join(HERE, folder)
        if os.path.isdir(path):
            add(loader.discover(path, pattern="test*.py", top_level_dir=path))
    return found


def worker(folders, patterns, status_fd):
    """Runs the classes named on standard input, one a line, in one Wine session."""
    import winehost
    started = time.monotonic()
    winehost.session()
    print(f"wine session ready in {time.monotonic() - started:.1f} s", flush=True)
    classes = test_classes(folders, patterns)
    status = os.fdopen(status_fd, "w", buffering=1)
    ok = True
    status.write("ready\n")
    for line in sys.stdin:
        name = line.strip()
        t = time.monotonic()
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(
            unittest.TestSuite(classes[name]))
        sys.stdout.flush()
        ok &= result.wasSuccessful()
        status.write(f"{name} {'ok' if result.wasSuccessful() else 'FAILED'} "
                     f"{time.monotonic() - t:.0f}\n")
    return 0 if ok else 1


class Worker:
    def __init__(self, label, args, isolate):
        self.label = label
        self.log = tempfile.TemporaryFile("w+")
        read_end, write_end = os.pipe()
        command = [sys.executable, os.path.abspath(__file__), "--worker", str(write_end)] + args
        if isolate:
            command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT, text=True, pass_fds=(write_end,))
        os.close(write_end)
        self.status = os.fdopen(read_end)
        self.queue = None  # None: takes from the shared queue

    def give(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-k", action="append", default=[], help="only tests matching this")
    parser.add_argument("-j", type=int, default=0, help="workers side by side")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("folders", nargs="*", default=FOLDERS)
    args = parser.parse_args()
    if args.worker is not None:
        return worker(args.folders, args.k, args.worker)

    classes = test_classes(args.folders, args.k)
    names = sorted(classes, key=lambda n: (-COST.get(n.split(".")[1], 10), n))
    passed = sum((["-k", k] for k in args.k), []) + args.folders
    isolate = isolated()
    if isolate:
        count = args.j or max(2, min(4, (os.cpu_count() or 2) // 3))
        workers = [Worker(f"worker {i + 1}", passed, True) for i in range(min(count, len(names)))]
        shared = names
    else:
        # One loopback for all: the port's tests go one after another in one worker.
        port = [n for n in names if n.split(".")[0] not in PORT_FREE]
        free = [n for n in names if n.split(".")[0] in PORT_FREE]
        workers = [Worker("port-free", passed, False), Worker("port", passed, False)]
        workers[0].queue, workers[1].queue = free, port
        shared = []
    print(f"{len(names)} test classes in {len(workers)} workers"
          f"{', each with its own loopback' if isolate else ''}", flush=True)

    selector = selectors.DefaultSelector()
    for w in workers:
        selector.register(w.status, selectors.EVENT_READ, w)
    failed, timings, open_workers = [], [], len(workers)
    started = time.monotonic()
    while open_workers:
        for key, _ in selector.select():
            w = key.data
            line = w.status.readline()
            if not line:
                selector.unregister(w.status)
                open_workers -= 1
                continue
            if line.strip() != "ready":
                name, verdict, seconds = line.split()
                timings.append((int(seconds), name, w.label))
                if verdict != "ok":
                    failed.append(name)
            queue = w.queue if w.queue is not None else shared
            if queue:
                w.give(queue.pop(0))
            else:
                w.finish()
    left = shared + sum((w.queue or [] for w in workers), [])
    if left:
        failed.append("(not run: " + " ".join(left) + ")")
    rc = 0
    for w in workers:
        rc |= w.proc.wait()
        w.log.seek(0)
        print(f"==== {w.label} ====", flush=True)
        sys.stdout.write(w.log.read())
    print("==== time per test class ====")
    for seconds, name, label in sorted(timings, reverse=True):
        print(f"{seconds:5d} s  {name}  ({label})")
    print(f"all under Wine: {time.monotonic() - started:.0f} s")
    if failed:
        print("FAILED: " + " ".join(failed))
    return 1 if rc or failed else 0


if __name__ == "__main__":
    sys.exit(main())
