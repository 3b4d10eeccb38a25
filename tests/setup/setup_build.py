"""The setup as scripts/package.sh builds it, made once for all the test workers.

The setup with the real runtime takes most of a minute to compress, so the
first test that needs it builds it under a lock that the other workers wait
on; later ones take it as long as it is newer than everything it is made of.
Tests of what the setup decides, rather than of the runtime it installs, take
a small one instead, with the stand-in as runtime\\node.exe: it builds in
seconds and installs in a moment.
"""

import fcntl
import os
import shutil
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(REPO, "scripts", "package.sh")
RELEASE = os.path.join(REPO, "build", "windows", "release")
OUT = os.path.join(REPO, "build", "setup")
STANDIN = os.path.join(REPO, "build", "windows", "standin.exe")
SMALL = os.path.join(OUT, "small")


def version():
    with open(os.path.join(REPO, "VERSION")) as f:
        return f.readline().strip()


def setup_name():
    return f"Velmo Books Setup {version()}.exe"


def _inputs():
    yield PACKAGE
    yield STANDIN
    yield os.path.join(REPO, "VERSION")
    for name in ("app.ico", "wizard.bmp"):
        yield os.path.join(REPO, "resources", name)
    for folder in (os.path.join(REPO, "installer"), RELEASE):
        for root, _, files in os.walk(folder):
            for name in files:
                yield os.path.join(root, name)


def _fresh(path):
    if not os.path.exists(path):
        return False
    built = os.path.getmtime(path)
    return all(os.path.getmtime(p) <= built for p in _inputs() if os.path.exists(p))


def package(*args, env=None):
    """Runs scripts/package.sh on the release folder as built (the tests never build
    the launcher while others run it): (exit code, standard output, standard error)."""
    full = dict(os.environ)
    for name in ("VELMO_SIGN_PKCS12", "VELMO_SIGN_PASSWORD", "VELMO_SIGN_TIMESTAMP_URL"):
        full.pop(name, None)
    full.update(env or {})
    r = subprocess.run([PACKAGE, "--no-build", *args], env=full, capture_output=True, text=True,
                       timeout=600)
    return r.returncode, r.stdout, r.stderr


def _built(out, *args, prepare=None, name=None):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(out, name or setup_name())
    with open(os.path.join(OUT, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _fresh(path):
            if prepare:
                prepare()
            rc, stdout, stderr = package(*args)
            if rc != 0:
                raise AssertionError(f"scripts/package.sh failed:\n{stdout}{stderr}")
    return path


def sample_setup():
    """The path of the setup with the sample bundle, built when missing or stale."""
    return _built(OUT)


def _small_bundle(bundle):
    os.makedirs(os.path.join(bundle, "runtime"), exist_ok=True)
    for source, name in ((STANDIN, os.path.join("runtime", "node.exe")),
                         (os.path.join(REPO, "bundle", "run.js"), "run.js"),
                         (os.path.join(REPO, "bundle", "backup.js"), "backup.js")):
        shutil.copy(source, os.path.join(bundle, name))


def small_setup():
    """The path of the setup with the stand-in as its runtime, built when missing or stale."""
    bundle = os.path.join(SMALL, "bundle")
    return _built(SMALL, "--bundle", bundle, "--out", SMALL, prepare=lambda: _small_bundle(bundle))


def next_version():
    major, minor = version().split(".")
    return f"{major}.{int(minor) + 1}"


def broken_setup():
    """The path of a setup of the next version whose program engine cannot start (its
    runtime\\node.exe is no program), as a faulty update would be: otherwise the small
    setup, with the same launcher. Built when missing or stale."""
    out = os.path.join(OUT, "broken")
    bundle = os.path.join(out, "bundle")

    def prepare():
        _small_bundle(bundle)
        with open(os.path.join(bundle, "runtime", "node.exe"), "wb") as f:
            f.write(b"not a program: the download was cut off\n")
    return _built(out, "--bundle", bundle, "--out", out, "--version", next_version(),
                  prepare=prepare, name=f"Velmo Books Setup {next_version()}.exe")
