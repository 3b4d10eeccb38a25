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
from install import DRIVER, Install, processes  # noqa: E402

PAGES = os.path.join(winehost.BUILD, "pages.exe")
ARTIFACTS = os.path.join(winehost.REPO, "build", "artifacts")

PRODUCT = "Velmo Books"
LAUNCHER = "Velmo Books.exe"
UNINSTALLER = "Uninstall Velmo Books.exe"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo Books"
# Where the uninstaller names the folder whose books it kept.
LEFT_BOOKS = r"HKCU\Software\Velmo Books"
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


def run_line(line, timeout=180, env=None, wine_debug=None):
    """Runs a Windows command line as it stands, as typed at a prompt, to its end: the
    exit code. Typed, since the setup reads /D= unquoted, spaces and all. The output
    goes to a file: a launcher started by the setup inherits it, and a pipe would stay
    open as long as that runs. `env` adds variables for the program (and so for the
    launcher it starts); with `wine_debug` (a WINEDEBUG value) the result is the exit
    code and Wine's trace."""
    wine = winehost.session()
    options = sum((["--env", f"{k}={v}"] for k, v in (env or {}).items()), [])
    run_env = dict(wine.env, WINEDEBUG=wine_debug) if wine_debug else wine.env
    with tempfile.TemporaryFile() as out:
        r = subprocess.run(["wine", DRIVER, *options, "run-line", line], env=run_env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=timeout)
        out.seek(0)
        trace = out.read().decode("utf-8", "replace")
    return (r.returncode, trace) if wine_debug else r.returncode


_temp = None


def temp_dir():
    """The user's %TEMP% of the session, as a Linux path."""
    global _temp
    if _temp is None:
        wine = winehost.session()
        r = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], env=wine.env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=60)
        _temp = wine.unixpath(r.stdout.strip())
        os.makedirs(_temp, exist_ok=True)
    return _temp


def setup_log():
    """The text of the log that the setup and the uninstaller append to."""
    path = os.path.join(temp_dir(), "Velmo Books Setup.log")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class LogSince:
    """The lines that the setup and the uninstaller log from now on, without their time."""

    def __init__(self):
        self.start = len(setup_log())

    def lines(self):
        return [line[20:] for line in setup_log()[self.start:].splitlines()]


def texts(title):
    """What the window of that title shows, one control a line: its title, then
    "<class> <id>: <text>" for each visible control, and "<class> <id> row: <text>" for
    each row of a list; "" when no such window shows. Line breaks are "\\n"."""
    wine = winehost.session()
    r = subprocess.run(["wine", PAGES, "texts", title], env=wine.env, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    return r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def rights(pid):
    """{"user", "administrators", "elevated", "integrity"} of a process's token (pid 0:
    of a program of the session's user started plainly)."""
    wine = winehost.session()
    r = subprocess.run(["wine", PAGES, "rights", str(pid)], env=wine.env, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    lines = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    return dict(line.split("=", 1) for line in lines)


def screenshot(title, name):
    """Saves the window of that title, as the display shows it, to build/artifacts/name."""
    from PIL import ImageGrab
    wine = winehost.session()
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window(title)],
                              env=wine.env, capture_output=True, text=True).stdout
    g = {k: int(v) for k, v in (line.split("=", 1) for line in geometry.split())
         if k in ("X", "Y", "WIDTH", "HEIGHT")}
    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = ImageGrab.grab(xdisplay=wine.env["DISPLAY"])
    shot = shot.crop((g["X"], g["Y"], g["X"] + g["WIDTH"], g["Y"] + g["HEIGHT"]))
    shot.save(os.path.join(ARTIFACTS, name))
    return shot


def shortcut(path):
    """{target, arguments, folder, icon, index} as the shell reads the shortcut."""
    wine = winehost.session()
    r = wine.run(DRIVER, "shortcut", wine.winpath(path))
    if r.returncode != 0:
        raise AssertionError(f"cannot read {path}: exit code {r.returncode}, "
                             f"output {r.stdout!r}, errors {r.stderr!r}")
    lines = r.stdout.decode("utf-8").replace("\r\n", "\n").splitlines()
    return dict(line.split("=", 1) for line in lines)


def windows(title):
    """The X window ids of the visible Wine windows of exactly that title."""
    return pointer.windows(winehost.session(), f"^{re.escape(title)}$")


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


def get(app, path="/", timeout=10):
    """(status, body) of a GET on the port of that install's launcher, as its owner's browser."""
    return winehost.books(app.data, path, timeout=timeout)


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
        registry.restore_later(test, LEFT_BOOKS, "BooksLeftIn")
        test.addCleanup(self.remove)

    def __exit__(self, *exc):
        # At the end of each case of a table, so that a failed one leaves nothing for the next.
        self.remove()

    def win(self, *parts):
        return cpath(os.path.join(self.dir, *parts))

    def install(self, *args, env=None):
        """Runs the setup silently for this folder: its exit code."""
        where = [] if self.default else ["/D=" + self.win()]
        return run_line(" ".join([f'"{self.wine.winpath(self.setup)}"', "/S", *args, *where]),
                        env=env)

    def uninstall(self):
        """Runs the uninstaller of this folder silently, where it lies: its exit code."""
        return run_line(f'"{self.win(UNINSTALLER)}" /S')

    def spawn_program(self, exe, *args, cwd=None):
        """Starts a Windows program from the driver, as the shell starts one from a
        shortcut: that path, those arguments, that working folder. Its pid."""
        return self.spawn(*args, exe=exe, options=["--cwd", cwd] if cwd else [])

    def launch(self, *args, env=None):
        """Starts the installed launcher as its shortcut does: its pid."""
        return self.spawn(*args, exe=self.win(LAUNCHER), env=env, options=["--cwd", self.win()])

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
        ours = (LAUNCHER, UNINSTALLER, "node.exe")
        if self.procs or any(name in ours or name.startswith("Velmo Books Setup")
                             for _, _, name in processes(self)):
            self.close()  # which ends every program of the session
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        if os.path.isfile(self.dir):
            os.remove(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.isdir(programs_dir()) and not os.listdir(programs_dir()):
            os.rmdir(programs_dir())
        if os.path.exists(shortcut_path()):
            os.remove(shortcut_path())
        subprocess.run(["wine", "reg", "delete", UNINSTALL_KEY, "/f"], env=self.wine.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
