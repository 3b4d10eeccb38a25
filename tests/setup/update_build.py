"""Launchers and setups built for the update tests, once for all the test workers.

Never the release build: two launchers with the test's own feed on the loopback
and a throwaway key made here, one of the repository's version and one of the
next, each in a small setup (the stand-in as runtime\\node.exe). The key stays
beside the builds, so that later runs build nothing again; the next run of the
same sources only asks ninja.
"""

import fcntl
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

from setup_build import OUT, REPO, SMALL, package, small_setup, version

ROOT = os.path.join(REPO, "build", "update-test")
KEY = os.path.join(ROOT, "feed-key.pem")
OTHER_KEY = os.path.join(ROOT, "other-key.pem")
KEYS = os.path.join(ROOT, "feed-keys.txt")
# Each worker has a network namespace of its own (as root): one port serves all.
FEED_PORT = 18717
FEED = f"http://127.0.0.1:{FEED_PORT}/feed.txt"
TOOLCHAIN = os.path.join(REPO, "cmake", "mingw-w64-x86_64.cmake")


def newer_version():
    major, minor = version().split(".")
    return f"{major}.{int(minor) + 1}"


def _run(*args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed:\n{r.stdout}{r.stderr}")
    return r.stdout


def public_key_hex(key):
    der = subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return der[-65:].hex()


def _keys():
    for key in (KEY, OTHER_KEY):
        if not os.path.exists(key):
            _run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
    text = f"# The update tests' throwaway key.\n{public_key_hex(KEY)}\n"
    if not os.path.exists(KEYS) or open(KEYS).read() != text:
        with open(KEYS, "w") as f:
            f.write(text)


def _launcher(name, override):
    build = os.path.join(ROOT, name)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        _run("cmake", "-S", REPO, "-B", build, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
             "-DCMAKE_BUILD_TYPE=MinSizeRel", f"-DVELMO_UPDATE_FEED={FEED}",
             f"-DVELMO_UPDATE_KEYS={KEYS}", f"-DVELMO_VERSION_OVERRIDE={override}")
    _run("cmake", "--build", build, "--target", "launcher")
    return os.path.join(build, "Velmo Books.exe")


def _setup(launcher, ver):
    out = os.path.join(ROOT, f"setup-{ver}")
    path = os.path.join(out, f"Velmo Books Setup {ver}.exe")
    inputs = [launcher] + [os.path.join(REPO, "installer", n)
                           for n in os.listdir(os.path.join(REPO, "installer"))]
    if not os.path.exists(path) or any(os.path.getmtime(p) > os.path.getmtime(path)
                                       for p in inputs):
        rc, stdout, stderr = package("--bundle", os.path.join(SMALL, "bundle"), "--out", out,
                                     "--launcher", launcher, "--version", ver)
        if rc != 0:
            raise AssertionError(f"scripts/package.sh failed:\n{stdout}{stderr}")
    return path


def builds():
    """{"launcher": the test launcher of the repository's version, "newer": the
    next version's, "setup": the first's setup, "newer_setup": the second's}."""
    small_setup()  # which makes the small bundle
    os.makedirs(ROOT, exist_ok=True)
    with open(os.path.join(OUT, ".update-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _keys()
        with ThreadPoolExecutor(2) as pool:
            old = pool.submit(_launcher, "current", version())
            new = pool.submit(_launcher, "newer", newer_version())
            launcher, newer = old.result(), new.result()
        return {"launcher": launcher, "newer": newer, "setup": _setup(launcher, version()),
                "newer_setup": _setup(newer, newer_version())}
