"""Runs Windows programs under Wine for the tests.

One Session per test run: its own temporary Wine prefix set to Windows 10, an
Xvfb display when there is none, and a wineserver kept alive across the run so
that each program does not pay Wine's start-up. Closing the session ends every
process it started and removes the prefix.
"""

import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

_session = None
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELMO_WINDOWS_BUILD", os.path.join(REPO, "build", "windows"))
DRIVER = os.path.join(BUILD, "driver.exe")


def session():
    """The run's shared session, made on first use and closed at exit."""
    global _session
    if _session is None:
        _session = Session()
        atexit.register(_session.close)
    return _session


_other = None


def other_person():
    """A second session beside the run's own, in the same network namespace:
    another person signed in to the same computer, with a Wine prefix, named
    objects and display of their own, and the same port 3001. Made on first
    use and closed at exit."""
    global _other
    if _other is None:
        _other = Session()
        atexit.register(_other.close)
    return _other


def _closing_on_failure(init):
    """A session that fails half-way still ends what it started."""
    def wrapped(self, *args):
        try:
            init(self, *args)
        except BaseException:
            self.close()
            raise
    return wrapped


# personality(2): programs started from here on get no address randomization.
ADDR_NO_RANDOMIZE = 0x0040000


def fixed_heap_start():
    """Starts every program of the sessions without address randomization.

    This Wine runs without its preloader, so nothing holds the address where each new process
    maps the shared user data (0x7ffe0000) before the kernel places the process's heap, and the
    kernel starts the heap anywhere in the 1 GiB above the end of wine64 (0x7d005000; 104 Wine
    processes here had theirs from 1 to 1015 MiB above it). When the heap lies over that
    address, the new process ends at once ("err:virtual:virtual_alloc_first_teb wine: failed to
    map the shared user data: c0000018", exit code 1, silent under WINEDEBUG=-all), and
    CreateProcessW in the program that started it fails with ERROR_INTERNAL_ERROR (1359). The
    soak lost a launcher start so (the driver's spawn wrote no process id) and, most likely, a
    "--stop" (exit code 1). Loops of CreateProcessW here ended so 5 times in 45,000 starts,
    each with that line, and never in 45,000 with this setting; a loop of the soak's cycles got
    the driver's "could not start ... (error 1359)"; a heap moved over the address by hand ends
    the process so every time. Without randomization the heap starts right after wine64, 47 MiB
    below the address. The setting passes through fork and exec; this process's own layout
    stays as it is."""
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current != -1 and not current & ADDR_NO_RANDOMIZE:
        if libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
            raise OSError(ctypes.get_errno(), "personality(ADDR_NO_RANDOMIZE) failed")


class Session:
    @_closing_on_failure
    def __init__(self):
        fixed_heap_start()
        self.root = tempfile.mkdtemp(prefix="velmo-wine-")
        self.prefix = os.path.join(self.root, "prefix")
        self.xvfb = None
        self.server = None
        # Set at once, so that a session failing half-way can still close itself.
        self.env = env = dict(os.environ)
        env.update(
            WINEPREFIX=self.prefix,
            WINEDEBUG="-all",
            WINEARCH="win64",
            # No Mono or Gecko installer dialogs in a fresh prefix.
            WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d",
        )
        if not env.get("DISPLAY") or os.environ.get("VELMO_OWN_DISPLAY"):
            env["DISPLAY"] = self._start_xvfb()
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wine", "winecfg", "-v", "win10"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        # The server that made the prefix must be gone before the persistent one starts.
        subprocess.run(["wineserver", "-w"], env=env, check=False)
        self.server = subprocess.Popen(["wineserver", "-p", "-f"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._start_services()
        self._desktop_up()
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self._own_user_folders()

    def _start_xvfb(self):
        """A display of our own. Xvfb picks a free number itself and tells which,
        so sessions started at the same moment never share one; when two still
        pick the same one at once, one of them ends, and is started again."""
        for _ in range(5):
            read_end, write_end = os.pipe()
            self.xvfb = subprocess.Popen(
                # No socket file either: the abstract socket belongs to the network
                # namespace, and several sessions in namespaces of their own would
                # otherwise all take over /tmp/.X11-unix/X0, a desktop's own among them.
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                 "-nolisten", "tcp", "-nolisten", "unix"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end) as f:
                number = f.readline().strip()
            if number:
                return f":{number}"
            self.xvfb.wait()
            time.sleep(0.5)
        raise RuntimeError("Xvfb did not start")

    def _desktop_up(self):
        """Brings up the session's desktop before any test needs a window. Under
        load Wine's desktop process can take longer to start than its first
        program waits, and that program then cannot make a window: see that a
        window can be made, and start the session's processes afresh if not."""
        if not os.path.exists(DRIVER):
            return
        for attempt in range(4):
            # No pipes: the desktop process that this starts inherits them and
            # keeps them open for as long as it runs.
            with tempfile.TemporaryFile() as err:
                rc = subprocess.run(["wine", DRIVER, "desktop"], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, timeout=120).returncode
                err.seek(0)
                problem = err.read().decode(errors="replace")
            if rc == 0:
                return
            if attempt % 2 == 1:
                self._restart_server()
        raise RuntimeError("the Wine desktop did not come up: " + problem)

    def _own_user_folders(self):
        # Wine links Documents, Desktop and the like to the Linux home folder,
        # which every session would share: give this prefix folders of its own.
        user = self.user_dir()
        for name in os.listdir(user):
            path = os.path.join(user, name)
            if os.path.islink(path):
                os.unlink(path)
                os.makedirs(path)

    # --- paths -----------------------------------------------------------
    def winpath(self, unix_path):
        """The Windows path of a Linux path (through drive Z:)."""
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def unixpath(self, win_path):
        out = subprocess.run(["winepath", "-u", win_path], env=self.env, capture_output=True,
                             text=True, check=True)
        return out.stdout.strip()

    def user_dir(self):
        return os.path.join(self.drive_c, "users", os.environ.get("USER", "root"))

    # --- running ----------------------------------------------------------
    def _env(self, extra):
        env = dict(self.env)
        if extra:
            for k, v in extra.items():
                if v is None:
                    env.pop(k, None)
                else:
                    env[k] = v
        return env

    def run(self, exe, *args, env=None, cwd=None, timeout=120, check=False):
        return subprocess.run(["wine", exe, *args], env=self._env(env), cwd=cwd,
                              capture_output=True, timeout=timeout, check=check)

    def start(self, exe, *args, env=None, cwd=None):
        return subprocess.Popen(["wine", exe, *args], env=self._env(env), cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def kill_windows_processes(self):
        """Ends every Windows process of the session but keeps the wineserver."""
        self._restart_server()
        self._desktop_up()

    def _restart_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)
        self.server.wait(timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False)
        self.server = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._start_services()

    def _start_services(self):
        # The first program after a restart starts Wine's services, which keep
        # its standard error open: let a throwaway program take that.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def close(self):
        try:
            subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=30)
        except Exception:
            pass
        for p in (self.server, self.xvfb):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def port_open(port=3001, host="127.0.0.1", timeout=0.4):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# --- the books over HTTP, as their owner ----------------------------------------

def access_key(data_dir):
    """The access key a launcher keeps in its data folder."""
    with open(os.path.join(data_dir, "access-key.txt")) as f:
        return f.read().strip()


def port_of(data_dir, default=3001):
    """The port a launcher recorded in its data folder (3001 before it has)."""
    try:
        with open(os.path.join(data_dir, "port.txt")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return default


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect)


def http(url, data=None, headers=None, timeout=30):
    """(status, headers, body text) of a request, without redirects or proxies."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with _DIRECT.open(request, timeout=timeout) as r:
            return r.status, r.headers, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", "replace")


def books_cookie(data_dir, port=None, host="127.0.0.1", timeout=30):
    """The cookie ("name=value") the server gives for the keyed address."""
    port = port or port_of(data_dir)
    status, headers, body = http(f"http://{host}:{port}/?key={access_key(data_dir)}",
                                 timeout=timeout)
    if status != 303 or not headers.get("Set-Cookie"):
        raise AssertionError(f"the keyed address gave {status}, no cookie: {body[:200]}")
    return headers["Set-Cookie"].split(";")[0]


def books(data_dir, path="/", data=None, headers=None, port=None, host="127.0.0.1", timeout=30):
    """(status, body text) of a request to a launcher's server, as its owner's
    browser makes it: with the cookie its keyed address gives."""
    port = port or port_of(data_dir)
    cookie = books_cookie(data_dir, port, host, timeout)
    status, _, body = http(f"http://{host}:{port}{path}", data,
                           {"Cookie": cookie, **(headers or {})}, timeout)
    return status, body
