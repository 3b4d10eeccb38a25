"""A launcher installed in a temporary folder, run under the shared Wine session.

The runtime beside it is either the scriptable stand-in (tests/tools/standin.cpp,
driven by STANDIN_* environment variables) or the real Windows Node.js runtime
with the sample bundle.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import pointer
import winehost
from winehost import BUILD, DRIVER, REPO

EXE = os.path.join(BUILD, "Velmo Books.exe")
STANDIN = os.path.join(BUILD, "standin.exe")
NODE = os.path.join(REPO, "third_party", "node", "node.exe")
BUNDLE = os.path.join(REPO, "bundle")


_browser_logs = {}


def default_browser_log(wine=None):
    """Wine hands URLs for the default browser to a Unix program named in its
    registry: a script that records them, made once per session."""
    wine = wine or winehost.session()
    if wine.root not in _browser_logs:
        log = os.path.join(wine.root, "default-browser.log")
        script = os.path.join(wine.root, "default-browser.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> "{log}"\n')
        os.chmod(script, 0o755)
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers",
                        "/t", "REG_SZ", "/d", script, "/f"], env=wine.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        _browser_logs[wine.root] = log
    return _browser_logs[wine.root]


def default_browser_urls(wine=None):
    path = default_browser_log(wine)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


class Install:
    def __init__(self, runtime="standin", folder="Velmo Books", bundle=True, wine=None):
        self._begin("velmo-e2e-", wine)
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

    def _begin(self, prefix, wine=None):
        """What every install has: the session (the run's own unless given), the
        default browser's log, a temporary root with a folder for the stand-ins'
        records, and no processes yet."""
        self.wine = wine or winehost.session()
        default_browser_log(self.wine)
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.records = os.path.join(self.root, "records")
        os.makedirs(self.records)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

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

    def spawn(self, *args, env=None, unset=(), options=(), exe=None):
        """Starts the launcher (or the program `exe`, a Windows path) from the driver
        with a precise environment; its pid."""
        opts = []
        for name, value in (env or {}).items():
            opts += ["--env", f"{name}={value}"]
        for name in unset:
            opts += ["--unset", name]
        out = os.path.join(self.root, f"spawn-{len(self.procs)}.txt")
        err = os.path.join(self.root, f"spawn-{len(self.procs)}.err")
        # Wine hands the driver's output handles on to the child: files, not pipes.
        command = ["wine", DRIVER, *opts, *options, "spawn", exe or self.exe, *args]
        with open(out, "wb") as f, open(err, "wb") as e:
            p = subprocess.Popen(command, env=self.wine.env, cwd=self.root,
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=e)
            p.wait(timeout=60)
        self.procs.append(p)
        with open(out, errors="replace") as f:
            written = f.read()
        if not written.split() or not written.split()[0].isdigit():
            # The child keeps standard error open: what it holds now is what the driver said.
            with open(err, errors="replace") as e:
                said = e.read()
            raise AssertionError(f"spawn wrote no process id: driver exit code {p.returncode}, "
                                 f"stdout {written!r}, stderr {said!r}")
        return int(written.split()[0])

    def browser_env(self, edge=True, chrome=False):
        """Program folders of our own, with stand-in browsers that record their start."""
        folders = {}
        for var, sub in (("ProgramFiles(x86)", "pf86"), ("ProgramFiles", "pf"),
                         ("LOCALAPPDATA", "local")):
            folders[var] = os.path.join(self.root, sub)
            os.makedirs(folders[var], exist_ok=True)
        installs = []
        if edge:
            # Wine resets ProgramFiles in every 64-bit process; the other two stay ours.
            installs.append(("ProgramFiles(x86)", r"Microsoft\Edge\Application\msedge.exe"))
        if chrome:
            installs.append(("LOCALAPPDATA", r"Google\Chrome\Application\chrome.exe"))
        for var, rel in installs:
            path = os.path.join(folders[var], *rel.split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(STANDIN, path)
        env = {var: self.wine.winpath(path) for var, path in folders.items()}
        env["STANDIN_RECORD_DIR"] = self.wine.winpath(self.records)
        return env

    def started(self, program):
        """Records of the stand-ins of that name (msedge.exe, node.exe ...) that ran."""
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.startswith(program + "-"):
                with open(os.path.join(self.records, name), encoding="utf-8") as f:
                    lines = f.read().splitlines()
                rec = {"env": []}
                for line in lines:
                    key, _, value = line.partition("=")
                    if key == "env":
                        rec["env"].append(value)
                    else:
                        rec[key] = value
                out.append(rec)
        return out

    def tooltip(self):
        rc, out, _ = self.driver("tooltip")
        return out.strip() if rc == 0 else None

    def server_pids(self):
        return [int(l.split()[-1]) for l in self.log_lines() if l.startswith("server started pid")]

    def driver(self, *args, timeout=60, env=None):
        r = self.wine.run(DRIVER, *args, timeout=timeout, env=env, cwd=self.root)
        return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
            r.stderr.decode("utf-8", "replace")

    def box(self, timeout_ms=20000, caption=None, press=None):
        """Reads, then closes, the next message box (of that caption, if given; with
        the button "yes" or "no" when given): (icon, text), or None."""
        only = ["--caption", caption] if caption is not None else []
        if press:
            only += ["--press", press]
        rc, out, _ = self.driver("box", *only, "--timeout-ms", str(timeout_ms),
                                 timeout=timeout_ms / 1000 + 30)
        if rc != 0:
            return None
        first, _, text = out.partition("\n")
        return first.removeprefix("icon="), text.rstrip("\n")

    def box_rect(self, timeout_ms=20000):
        """Where the next message box lies, left open: {"box": (l, t, r, b), "ok": (...)
        (None without an OK button), "screen": (w, h), "default": "yes"|"no"|"ok"|"cancel"|
        "none"}, or None."""
        rc, out, _ = self.driver("box-rect", "--timeout-ms", str(timeout_ms),
                                 timeout=timeout_ms / 1000 + 30)
        if rc != 0:
            return None
        return {key: value if key == "default" else
                None if value == "none" else tuple(int(v) for v in value.split())
                for key, _, value in (line.partition("=") for line in out.splitlines())}

    def no_box(self, ms=1500):
        rc, _, _ = self.driver("nobox", "--ms", str(ms), timeout=ms / 1000 + 30)
        return rc == 0

    def open_menu_by_hand(self):
        """A person's right click on the icon, until the menu shows."""
        for _ in range(3):
            pointer.click_icon(self.wine)
            if self.driver("menu-shown", "--timeout-ms", "10000")[0] == 0:
                return
            # Under load Wine's tray can miss a click (seen with the machine's cores all
            # busy): as a person would, click again, on a desktop with no menu left.
            pointer.keys(self.wine, "Escape")
        raise AssertionError("the menu did not open on three right clicks on the icon")

    def choose_by_hand(self, from_bottom):
        """A person opens the menu with a right click on the icon and clicks the item
        `from_bottom` places up from its last one (1: the last) with the pointer; the
        items counted must have no separator between them. Which item lies under the
        pointer is seen from its highlight on the screen."""
        from PIL import Image, ImageChops
        self.open_menu_by_hand()
        shots = []

        def shot_at(x, y):
            pointer.move(self.wine, x, y)
            path = os.path.join(self.root, f"menu-{len(shots)}.bmp")
            rc, out, err = self.driver("screenshot-menu", self.wine.winpath(path))
            if rc != 0:
                raise AssertionError(f"screenshot-menu: {out}{err}")
            shots.append(Image.open(path).convert("RGB"))
            return [int(v) for v in out.split("menu=")[1].split(",")]

        def lit_bands():
            """Runs of rows that look otherwise than in the first shot, where the
            pointer lit the first item: that item's band and the one lit now."""
            diff = ImageChops.difference(shots[0], shots[-1]).convert("L")
            width, height = diff.size
            rows = [y for y in range(height)
                    if any(diff.getpixel((x, y)) > 40 for x in range(4, width - 4, 3))]
            bands = []
            for y in rows:
                if bands and y == bands[-1][1] + 1:
                    bands[-1][1] = y
                else:
                    bands.append([y, y])
            return bands

        rc, out, err = self.driver("screenshot-menu", self.wine.winpath(
            os.path.join(self.root, "menu-where.bmp")))
        if rc != 0:
            raise AssertionError(f"screenshot-menu: {out}{err}")
        left, top, right, bottom = [int(v) for v in out.split("menu=")[1].split(",")]
        x = (left + right) // 2
        shot_at(x, top + 6)
        shot_at(x, bottom - 6)
        bands = lit_bands()
        if len(bands) < 2:
            raise AssertionError(f"the last item did not light up under the pointer: {bands}")
        last_top, last_bottom = bands[-1]
        height = last_bottom - last_top + 1
        target = last_top - (from_bottom - 1) * height
        y = top + target + height // 2
        if from_bottom > 1:
            shot_at(x, y)
            lit = lit_bands()[-1]
            if abs(lit[0] - target) > 2 or abs(lit[1] - lit[0] + 1 - height) > 2:
                raise AssertionError(f"the pointer at {y} lit rows {lit}, not from {target}")
        pointer.click(self.wine, x, y)

    def hold(self, path, share=False):
        """Another program opens the file (a Windows path) with no sharing (or, with
        share, sharing all but deleting) and keeps it so until it is killed (or the
        install closes): its process."""
        out = os.path.join(self.root, f"hold-{len(self.procs)}.txt")
        with open(out, "wb") as f:
            p = subprocess.Popen(["wine", DRIVER, *(["--share"] if share else []), "hold", path],
                                 env=self.wine.env,
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL)
        self.procs.append(p)

        def said():
            with open(out) as f:
                return "held" in f.read() or p.poll() is not None

        if not winehost.wait_until(said, 30) or p.poll() is not None:
            p.kill()
            raise AssertionError(f"could not hold {path} open")
        return p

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


def take_other_ports(test, host="127.0.0.1"):
    """Holds 3002 to 3099 on host for the rest of the test (listening, never
    accepting), so that 3001 is the only port a launcher could choose."""
    held = []
    for port in range(3002, 3100):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(1)
        held.append(s)
    test.addCleanup(lambda: [s.close() for s in held])


class Listener:
    """Another program listening on host:port (from Linux), accepting and closing
    each connection until it is closed."""

    def __init__(self, host, port=3001):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.socket = socket.socket(family)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((host, port))
        self.socket.listen(16)
        self.socket.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                self.socket.accept()[0].close()
            except OSError:
                pass

    def close(self):
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join()
            self.socket.close()


def wait_port(want=True, timeout=30):
    return winehost.wait_until(lambda: winehost.port_open() == want, timeout)


def elapsed(since):
    return time.monotonic() - since


def processes(app):
    """(pid, threads, name) of every Windows process of the session."""
    rc, out, _ = app.driver("processes")
    rows = []
    for line in out.splitlines():
        pid, threads, name = line.split(" ", 2)
        rows.append((int(pid), int(threads), name))
    return rows


def running(app, name):
    return [pid for pid, _, n in processes(app) if n.lower() == name.lower()]
