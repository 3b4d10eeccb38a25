"""The setup as scripts/package.sh builds it, made once for all the test workers.

The setup with the real runtime takes most of a minute to compress, so the
first test that needs it builds it under a lock that the other workers wait
on; later ones take it as long as it is newer than everything it is made of.
"""

import fcntl
import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(REPO, "scripts", "package.sh")
RELEASE = os.path.join(REPO, "build", "windows", "release")
OUT = os.path.join(REPO, "build", "setup")


def version():
    with open(os.path.join(REPO, "VERSION")) as f:
        return f.readline().strip()


def setup_name():
    return f"Velmo Books Setup {version()}.exe"


def _inputs():
    yield PACKAGE
    yield os.path.join(REPO, "VERSION")
    yield os.path.join(REPO, "resources", "app.ico")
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


def sample_setup():
    """The path of the setup with the sample bundle, built when missing or stale."""
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, setup_name())
    with open(os.path.join(OUT, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _fresh(path):
            rc, out, err = package()
            if rc != 0:
                raise AssertionError(f"scripts/package.sh failed:\n{out}{err}")
    return path
