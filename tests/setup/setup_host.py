"""The built setup run in the worker's Wine session, and what it leaves there.

Each test's installs go into the session's own prefix, under the user's
%LOCALAPPDATA%\\Programs, and are removed again when the test ends, together
with the Start menu shortcut, the Apps and features entry and the Run value.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import pointer  # noqa: E402
import registry  # noqa: E402
import winehost  # noqa: E402
from install import DRIVER, Install  # noqa: E402

PRODUCT = "Velmo Books"
LAUNCHER = "Velmo Books.exe"
UNINSTALLER = "Uninstall Velmo Books.exe"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo Books"
# The files the setup owns, relative to the install folder.
PROGRAM_FILES = [LAUNCHER, "run.js", "backup.js", os.path.join("runtime", "node.exe"), UNINSTALLER]


def programs_dir():
    """%LOCALAPPDATA%\\Programs of the session's user, as a Linux path."""
    return os.path.join(winehost.session().user_dir(), "AppData", "Local", "Programs")


def cpath(path):
    """The C: path of a Linux path inside the prefix's drive_c, as Windows programs
    there see it (Wine names such a file on C:, not through Z:)."""
    rel = os.path.relpath(path, winehost.session().drive_c)
    if rel.startswith(".."):
        raise ValueError(f"{path} is not on drive C: of the session")
    return "C:\\" + rel.replace("/", "\\")


def shortcut_path():
    return os.path.join(winehost.session().user_dir(), "AppData", "Roaming", "Microsoft",
                        "Windows", "Start Menu", "Programs", PRODUCT + ".lnk")


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree(folder):
    """{relative path: sha256} of every file below a folder ({} when it is absent)."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = digest(path)
    return found


def run_line(line, timeout=180):
    """Runs a Windows command line as it stands, as typed at a prompt, to its end: the
    exit code. Typed, since the setup reads /D= and _?= unquoted, spaces and all. The
    output goes to a file: a launcher started by the setup inherits it, and a pipe
    would stay open as long as that runs."""
    wine = winehost.session()
    with tempfile.TemporaryFile() as out:
        r = subprocess.run(["wine", DRIVER, "run-line", line], env=wine.env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=timeout)
    return r.returncode


def shortcut(path):
    """{target, arguments, folder, icon, index} as the shell reads the shortcut."""
    wine = winehost.session()
    r = wine.run(DRIVER, "shortcut", wine.winpath(path))
    if r.returncode != 0:
        raise AssertionError(f"cannot read {path}: {r.stderr.decode(errors='replace')}")
    lines = r.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()
    return dict(line.split("=", 1) for line in lines)


def windows(title):
    """The X window ids of the visible Wine windows of that title. The setup's pages add
    an empty subcaption to it, which leaves a space at its end."""
    return pointer.windows(winehost.session(), f"^{re.escape(title)} ?$")


def window(title, timeout=90):
    """The X window id of the visible Wine window of that title, once it shows."""
    if not winehost.wait_until(lambda: windows(title), timeout, step=0.3):
        raise AssertionError(f"no window {title!r} showed")
    return windows(title)[0]


def keys(title, *names, text=None, wait=90):
    """A person's keys (and typed text) in the window of that title, once it shows
    (within `wait` seconds): it gets the keyboard focus first, as a click on it would
    give it."""
    wine = winehost.session()
    pointer.focus(wine, window(title, wait))
    if names:
        pointer.keys(wine, *names)
    if text is not None:
        pointer.type_text(wine, text)


def get(path="/", timeout=10):
    """(status, body) of a GET on the launcher's port."""
    with urllib.request.urlopen(f"http://127.0.0.1:3001{path}", timeout=timeout) as r:
        return r.status, r.read().decode("utf-8")


class Installed(Install):
    """An install folder the setup makes, driven with the end-to-end helpers.

    `folder` is the name of the folder under %LOCALAPPDATA%\\Programs; `default`
    leaves the choice to the setup (no /D=)."""

    def __init__(self, test, setup, folder=PRODUCT, default=False):
        # Not all of Install.__init__: the setup, not the test, makes this folder.
        self._begin("velmo-setup-")
        self.setup = setup
        self.default = default
        self.dir = os.path.join(programs_dir(), folder)
        self.exe = os.path.join(self.dir, LAUNCHER)
        self.data = os.path.join(self.dir, "data")
        self.removed = False
        registry.restore_later(test, registry.RUN, PRODUCT)
        test.addCleanup(self.remove)

    def __exit__(self, *exc):
        # At the end of each case of a table, so that a failed one leaves nothing for the next.
        self.remove()

    def win(self, *parts):
        return cpath(os.path.join(self.dir, *parts))

    def install(self, *args):
        """Runs the setup silently for this folder: its exit code."""
        where = [] if self.default else ["/D=" + self.win()]
        return run_line(" ".join([f'"{self.wine.winpath(self.setup)}"', "/S", *args, *where]))

    def uninstall(self):
        """Runs a copy of the uninstaller for this folder, as the uninstaller itself
        does (from a temporary folder, with _?=): its exit code."""
        copy = os.path.join(self.root, "uninstall-copy.exe")
        shutil.copy(os.path.join(self.dir, UNINSTALLER), copy)
        return run_line(f'"{self.wine.winpath(copy)}" /S _?={self.win()}')

    def spawn_program(self, exe, *args, cwd=None):
        """Starts a Windows program from the driver, as the shell starts one from a
        shortcut: that path, those arguments, that working folder. Its pid."""
        return self.spawn(*args, exe=exe, options=["--cwd", cwd] if cwd else [])

    def launch(self, *args):
        """Starts the installed launcher as its shortcut does: its pid."""
        return self.spawn_program(self.win(LAUNCHER), *args, cwd=self.win())

    def hold_file(self, *parts):
        """Another program keeps a file of the install open with no sharing at all;
        returns what lets go of it (so does removing the install)."""
        return self.hold(self.win(*parts)).kill

    def program_files(self):
        return {rel: h for rel, h in tree(self.dir).items()
                if not rel.startswith("data" + os.sep)}

    def age(self):
        """Makes every program file differ from the setup's, as an older version's
        would. A PE image with bytes appended still runs."""
        for rel in PROGRAM_FILES:
            with open(os.path.join(self.dir, rel), "ab") as f:
                f.write(b"\n// older version\n" if rel.endswith(".js") else b"OLDVERSION")

    def remove(self):
        if self.removed:
            return
        self.removed = True
        self.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.isdir(programs_dir()) and not os.listdir(programs_dir()):
            os.rmdir(programs_dir())
        if os.path.exists(shortcut_path()):
            os.remove(shortcut_path())
        subprocess.run(["wine", "reg", "delete", UNINSTALL_KEY, "/f"], env=self.wine.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
