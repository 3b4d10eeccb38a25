"""Launchers and setups built for the update tests, once for all the test workers.

Never the release build: two launchers with the test's own feed on the loopback
and a throwaway key made here, one of the repository's version and one of the
next, each in a small setup (the stand-in as runtime\\node.exe). Their checks and
downloads may take less time than a release's, so that a feed that never
answers is given up within a test. The key stays beside the builds, so that
later runs build nothing again; the next run of the same sources only asks
ninja. `Authority` makes throwaway certificate authorities for the signatures.
"""

import datetime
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
# What a check (manifest and signature) and a download may take in these builds.
CHECK_SECONDS = 20
DOWNLOAD_SECONDS = 60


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
    settings = [f"-DVELMO_UPDATE_FEED={FEED}", f"-DVELMO_UPDATE_KEYS={KEYS}",
                f"-DVELMO_VERSION_OVERRIDE={override}",
                f"-DVELMO_UPDATE_CHECK_SECONDS={CHECK_SECONDS}",
                f"-DVELMO_UPDATE_DOWNLOAD_SECONDS={DOWNLOAD_SECONDS}"]
    cache = os.path.join(build, "CMakeCache.txt")
    cached = open(cache).read().splitlines() if os.path.exists(cache) else []

    def kept(setting):
        name, value = setting[2:].split("=", 1)
        return any(line.startswith(name + ":") and line.endswith("=" + value) for line in cached)

    # Configured anew when a setting is not as wanted (a build folder of before).
    if not os.path.exists(os.path.join(build, "build.ninja")) or not all(map(kept, settings)):
        _run("cmake", "-S", REPO, "-B", build, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}",
             "-DCMAKE_BUILD_TYPE=MinSizeRel", *settings)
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


class Authority:
    """A throwaway certificate authority: a self-signed root in `folder`, issuing
    code-signing certificates valid from a given number of days ago. Wine's
    WinVerifyTrust takes a chain to a root it does not trust; Windows would not."""

    def __init__(self, folder, name):
        self.folder, self.name = folder, name
        self.root = os.path.join(folder, f"{name}.pem")
        self.key = os.path.join(folder, f"{name}-key.pem")
        _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
             "-out", self.root, "-days", "30", "-subj", f"/CN=Velmo Books test root {name}",
             "-addext", "basicConstraints=critical,CA:true",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.base = os.path.join(folder, name)
        os.makedirs(self.base)
        open(os.path.join(self.base, "index.txt"), "w").close()
        with open(os.path.join(self.base, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(self.base, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(f"""[ca]
default_ca = issuing
[issuing]
database = {self.base}/index.txt
new_certs_dir = {self.base}
serial = {self.base}/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
organizationName = optional
commonName = supplied
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
""")

    def issue(self, name, subject, days_ago):
        """(chain.pem: the certificate and the root, key.pem) of a certificate for
        `subject` (as "/O=.../CN=..."), valid from `days_ago` days ago for ten days."""
        key = os.path.join(self.folder, f"{name}-key.pem")
        request = os.path.join(self.folder, f"{name}.csr")
        cert = os.path.join(self.folder, f"{name}.pem")
        _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
             "-subj", subject)
        now = datetime.datetime.now(datetime.timezone.utc)
        start = (now - datetime.timedelta(days=days_ago)).strftime("%Y%m%d%H%M%SZ")
        end = (now + datetime.timedelta(days=10)).strftime("%Y%m%d%H%M%SZ")
        _run("openssl", "ca", "-batch", "-config", self.config, "-cert", self.root, "-keyfile",
             self.key, "-in", request, "-out", cert, "-notext", "-startdate", start,
             "-enddate", end)
        chain = os.path.join(self.folder, f"{name}-chain.pem")
        with open(chain, "w") as f:
            f.write(open(cert).read() + open(self.root).read())
        return chain, key
