"""A launcher installed in a temporary folder, run under the shared Wine session.

The runtime beside it is either the scriptable stand-in (tests/tools/standin.cpp,
driven by STANDIN_* environment variables) or the real Windows Node.js runtime
with the sample bundle.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import winehost

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELMO_WINDOWS_BUILD", os.path.join(REPO, "build", "windows"))
EXE = os.path.join(BUILD, "Velmo Books.exe")
DRIVER = os.path.join(BUILD, "driver.exe")
STANDIN = os.path.join(BUILD, "standin.exe")
NODE = os.path.join(REPO, "third_party", "node", "node.exe")
BUNDLE = os.path.join(REPO, "bundle")


class Install:
    def __init__(self, runtime="standin", folder="Velmo Books", bundle=True):
        self.wine = winehost.session()
        self.root = tempfile.mkdtemp(prefix="velmo-e2e-")
        self.dir = os.path.join(self.root, folder)
        os.makedirs(os.path.join(self.dir, "runtime"))
        self.exe = os.path.join(self.dir, "Velmo Books.exe")
        shutil.copy(EXE, self.exe)
        if runtime == "standin":
            shutil.copy(STANDIN, os.path.join(self.dir, "runtime", "node.exe"))
        elif runtime == "node":
            # A link keeps 85 MB from being copied for every test.
            os.symlink(NODE, os.path.join(self.dir, "runtime", "node.exe"))
        if bundle:
            for script in ("run.js", "backup.js"):
                shutil.copy(os.path.join(BUNDLE, script), self.dir)
        self.data = os.path.join(self.dir, "data")
        self.procs = []

    # --- paths ------------------------------------------------------------
    def win(self, *parts):
        return self.wine.winpath(os.path.join(self.dir, *parts))

    def read(self, *parts, binary=False):
        path = os.path.join(self.dir, *parts)
        if not os.path.exists(path):
            return b"" if binary else ""
        with open(path, "rb") as f:
            data = f.read()
        return data if binary else data.decode("utf-8", "replace")

    def log(self):
        return self.read("data", "launcher.log")

    def log_lines(self):
        return [line[20:] for line in self.log().splitlines()]

    # --- running ------------------------------------------------------------
    def start(self, *args, env=None):
        p = self.wine.start(self.exe, *args, env=env, cwd=self.root)
        self.procs.append(p)
        return p

    def run(self, *args, env=None, timeout=60):
        return self.wine.run(self.exe, *args, env=env, cwd=self.root, timeout=timeout)

    def driver(self, *args, timeout=60, env=None):
        r = self.wine.run(DRIVER, *args, timeout=timeout, env=env, cwd=self.root)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
            r.stderr.decode("utf-8", "replace")

    def box(self, timeout_ms=20000):
        """Reads, then closes, the next message box: (icon, text), or None."""
        rc, out, _ = self.driver("box", "--timeout-ms", str(timeout_ms),
                                 timeout=timeout_ms / 1000 + 30)
        if rc != 0:
            return None
        first, _, text = out.partition("\n")
        return first.removeprefix("icon="), text.rstrip("\n")

    def no_box(self, ms=1500):
        rc, _, _ = self.driver("nobox", "--ms", str(ms))
        return rc == 0

    def menu(self, position):
        rc, out, err = self.driver("menu", str(position))
        if rc != 0:
            raise AssertionError(f"menu {position}: {out}{err}")

    def wait_log(self, text, timeout=30):
        return winehost.wait_until(lambda: text in self.log(), timeout)

    def wait_tray(self, timeout_ms=30000):
        rc, _, _ = self.driver("tray-exists", "--timeout-ms", str(timeout_ms))
        return rc == 0

    def close(self):
        # Whatever a test left running ends with the session's processes.
        self.wine.kill_windows_processes()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class InstallTest(unittest.TestCase):
    """Each test gets a fresh install; everything it started ends afterwards."""

    runtime = "standin"

    def setUp(self):
        for path in (EXE, DRIVER, STANDIN):
            self.assertTrue(os.path.exists(path), f"missing {path}: build the windows preset")
        self.app = Install(runtime=self.runtime)
        self.addCleanup(self.app.close)
        self.assertTrue(winehost.wait_until(lambda: not winehost.port_open(), 15),
                        "port 3001 is taken before the test")


def wait_port(want=True, timeout=30):
    return winehost.wait_until(lambda: winehost.port_open() == want, timeout)


def elapsed(since):
    return time.monotonic() - since
