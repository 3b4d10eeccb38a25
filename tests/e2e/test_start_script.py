"""The README's start command on a machine that has never run it: a copy of the
working tree, a new and empty HOME (so a new Wine prefix) and no display."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.request

import winehost
from install import NODE, REPO, wait_port


def tree_copy(target):
    """The files of the working tree that git knows or would add, as a fresh
    clone of them has; the pinned runtime and SQLite are linked, as no network is here."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=REPO, capture_output=True, check=True).stdout.split(b"\0")
    for name in filter(None, (f.decode() for f in files)):
        source = os.path.join(REPO, name)
        if not os.path.isfile(source):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(target, name))
    runtime = os.path.join(target, "third_party", "node")
    os.makedirs(runtime)
    os.symlink(NODE, os.path.join(runtime, "node.exe"))
    for stamp in os.listdir(os.path.dirname(NODE)):
        if stamp.endswith(".ok"):
            open(os.path.join(runtime, stamp), "w").close()
    # And SQLite's amalgamation, as the setup checked it.
    sqlite = os.path.join(REPO, "third_party", "sqlite")
    os.makedirs(os.path.join(target, "third_party", "sqlite"))
    for name in os.listdir(sqlite):
        if name.endswith((".c", ".h")):
            os.symlink(os.path.join(sqlite, name), os.path.join(target, "third_party", "sqlite",
                                                                name))
        elif name.endswith(".ok"):
            open(os.path.join(target, "third_party", "sqlite", name), "w").close()
    # And the tests' browser driver, as the setup fetched it.
    browser = os.path.join(REPO, "third_party", "browser")
    if os.path.isdir(browser):
        os.makedirs(os.path.join(target, "third_party", "browser"))
        for name in os.listdir(browser):
            here = os.path.join(target, "third_party", "browser", name)
            if name.endswith(".ok"):
                open(here, "w").close()
            else:
                os.symlink(os.path.join(browser, name), here)


class StartScript(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(NODE):
            self.skipTest("the Windows Node.js runtime is missing: run scripts/setup.sh")
        self.assertTrue(wait_port(False, 15), "port 3001 is taken before the test")
        self.root = tempfile.mkdtemp(prefix="velmo-start-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tree = os.path.join(self.root, "clone")
        tree_copy(self.tree)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = {"HOME": self.home, "PATH": os.environ["PATH"], "USER": "root",
                    "LANG": "C.UTF-8"}
        self.addCleanup(self.end_prefix)

    def end_prefix(self):
        prefix = os.path.join(self.home, ".velmo-books-wine")
        if os.path.isdir(prefix):
            subprocess.run(["wineserver", "-k"], env=dict(self.env, WINEPREFIX=prefix),
                           check=False, timeout=60)

    def start_sh(self, *args, log):
        return subprocess.Popen([os.path.join(self.tree, "scripts", "start.sh"), *args],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)

    def test_first_start_serves_the_page_and_stop_ends_it(self):
        with open(os.path.join(self.root, "start.txt"), "w+") as log:
            launcher = self.start_sh(log=log)
            self.addCleanup(lambda: launcher.poll() is None and os.killpg(launcher.pid,
                                                                             signal.SIGKILL))
            # Building the copy and making the prefix come first.
            answered = winehost.wait_until(
                lambda: launcher.poll() is not None or winehost.port_open(), 400, step=0.5)
            log.seek(0)
            data = os.path.join(self.tree, "build", "windows", "release", "data")
            launcher_log = ""
            if os.path.exists(os.path.join(data, "launcher.log")):
                with open(os.path.join(data, "launcher.log")) as f:
                    launcher_log = f.read()
            self.assertTrue(answered and launcher.poll() is None,
                            f"start.sh: {log.read()[-2000:]}\nlauncher.log: {launcher_log}")
            status, page = winehost.books(data)
            self.assertEqual(status, 200, page)
            self.assertIn("Velmo Books", page)

            with open(os.path.join(self.root, "stop.txt"), "w+") as stop_log:
                stop = self.start_sh("--stop", log=stop_log)
                self.assertEqual(stop.wait(timeout=300), 0)
            self.assertEqual(launcher.wait(timeout=60), 0)
            self.assertFalse(winehost.port_open())
            with open(os.path.join(data, "launcher.log")) as f:
                lines = [line[20:] for line in f.read().splitlines()]
            self.assertEqual(lines[0], "launcher 10.86 started ()")
            self.assertIn("quit requested by another program", lines)
            self.assertIn("launcher stopped", lines)
            self.assertFalse([line for line in lines if line.startswith("tray:")], lines)
