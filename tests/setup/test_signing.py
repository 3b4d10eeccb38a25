"""Signing the setup with a throwaway certificate that the test makes.

The setups here carry a small bundle (the stand-in as runtime\\node.exe) so that
they build in seconds: what is tested is the signing, not the bundle.
"""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

# First: it puts the end-to-end helpers on the path.
from setup_host import LAUNCHER, UNINSTALLER, Installed

import winehost  # noqa: E402
from install import BUNDLE, STANDIN  # noqa: E402
from setup_build import RELEASE, package  # noqa: E402

PASSWORD = "throwaway-pass-7Qx"
UNSIGNED = ("package: no code-signing certificate configured (VELMO_SIGN_PKCS12): "
            "building an unsigned setup")

# Notes its arguments (NUL-separated), the mode of the folder of its -out file (if
# any) and its environment, then runs the real program.
SHIM = """#!/bin/sh
note="{notes}/{program}-$$"
for a in "$@"; do printf '%s\\0' "$a"; done > "$note"
out=; prev=
for a in "$@"; do [ "$prev" = -out ] && out=$a; prev=$a; done
if [ -n "$out" ]; then printf 'mode\\0%s\\0' "$(stat -c %a "$(dirname "$out")")" >> "$note"; fi
printf 'environment\\0' >> "$note"
env >> "$note"
exec /usr/bin/{program} "$@"
"""

TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {dir}/serial
crypto_device = builtin
signer_cert = {dir}/tsa.pem
signer_key = {dir}/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def certificate(folder, name, usage):
    """A self-signed certificate and its key: (cert.pem, key.pem)."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + "-key.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-days", "2", "-subj", f"/CN=Velmo Books test {name}", "-addext",
            f"extendedKeyUsage={usage}", "-addext", "keyUsage=critical,digitalSignature")
    return cert, key


class TimeStamps(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 time-stamp server on the loopback, answered by `openssl ts`."""

    config = None

    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            q, r = os.path.join(d, "query.tsq"), os.path.join(d, "reply.tsr")
            with open(q, "wb") as f:
                f.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", self.config, "-queryfile", q,
                            "-out", r], check=True, capture_output=True)
            with open(r, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def verify(path, ca, tsa_ca=None):
    args = ["osslsigncode", "verify", "-CAfile", ca]
    if tsa_ca:
        args += ["-TSA-CAfile", tsa_ca]
    r = subprocess.run(args + ["-in", path], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velmo-signing-")
        cls.cert, key = certificate(cls.dir, "signing", "codeSigning")
        cls.pkcs12 = os.path.join(cls.dir, "signing.p12")
        openssl("pkcs12", "-export", "-inkey", key, "-in", cls.cert, "-out", cls.pkcs12,
                "-passout", "pass:" + PASSWORD)
        cls.bundle = os.path.join(cls.dir, "bundle")
        os.makedirs(os.path.join(cls.bundle, "runtime"))
        shutil.copy(STANDIN, os.path.join(cls.bundle, "runtime", "node.exe"))
        for script in ("run.js", "backup.js"):
            shutil.copy(os.path.join(BUNDLE, script), cls.bundle)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def build(self, env=None):
        out = tempfile.mkdtemp(prefix="out-", dir=self.dir)
        rc, stdout, stderr = package("--bundle", self.bundle, "--out", out, env=env)
        self.stderr = stderr
        return rc, stdout.strip().splitlines()[-1] if rc == 0 else None, stderr + stdout, out

    def time_stamp_server(self):
        """The URL of a time-stamp server for this test, and the CA file of its certificate."""
        tsa_cert, _ = certificate(self.dir, "tsa", "critical,timeStamping")
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("01\n")
        TimeStamps.config = os.path.join(self.dir, "tsa.cnf")
        with open(TimeStamps.config, "w") as f:
            f.write(TSA_CONFIG.format(dir=self.dir))
        server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_port}", tsa_cert

    def test_without_a_certificate_the_setup_is_unsigned_and_says_so_in_one_line(self):
        rc, setup, output, _ = self.build()
        self.assertEqual(rc, 0, output)
        self.assertEqual(self.stderr.splitlines(), [UNSIGNED])
        rc, report = verify(setup, self.cert)
        self.assertNotEqual(rc, 0)
        self.assertIn("No signature found", report)

    def test_launcher_uninstaller_and_setup_are_signed_and_the_launcher_is_our_build(self):
        for stamped in (False, True):
            with self.subTest(time_stamped=stamped):
                env = {"VELMO_SIGN_PKCS12": self.pkcs12, "VELMO_SIGN_PASSWORD": PASSWORD}
                tsa_ca = None
                if stamped:
                    env["VELMO_SIGN_TIMESTAMP_URL"], tsa_ca = self.time_stamp_server()
                rc, setup, output, _ = self.build(env)
                self.assertEqual(rc, 0, output)
                self.assertNotIn(PASSWORD, output)
                self.assertNotIn("unsigned", output)

                # The uninstaller exists only once the setup has written it.
                with Installed(self, setup, "Velmo Books Signed") as app:
                    self.assertEqual(app.install(), 0)
                    for path in (setup, app.exe, os.path.join(app.dir, UNINSTALLER)):
                        rc, report = verify(path, self.cert, tsa_ca)
                        self.assertEqual(rc, 0, f"{path}:\n{report}")
                        self.assertIn("Signature verification: ok", report)
                        if stamped:
                            self.assertIn("Timestamp Server Signature verification: ok", report)

                    stripped = os.path.join(self.dir, f"stripped-{stamped}.exe")
                    subprocess.run(["osslsigncode", "remove-signature", "-in", app.exe, "-out",
                                    stripped], check=True, capture_output=True)
                    build = os.path.join(RELEASE, LAUNCHER)
                    with open(stripped, "rb") as a, open(build, "rb") as b:
                        self.assertTrue(a.read() == b.read(),
                                        "the launcher without its signature is not the build")
                    # The signed uninstaller still runs (its own file goes once it has ended).
                    self.assertEqual(app.uninstall(), 0)
                    self.assertTrue(winehost.wait_until(lambda: not os.path.exists(app.dir), 10))

    def test_the_password_goes_to_the_signing_step_alone_which_works_in_a_private_folder(self):
        # Programs of the same names ahead on PATH note what they were given, then run
        # the real ones.
        shims, notes = os.path.join(self.dir, "shims"), os.path.join(self.dir, "notes")
        os.makedirs(shims)
        os.makedirs(notes)
        for program in ("makensis", "osslsigncode"):
            with open(os.path.join(shims, program), "w") as f:
                f.write(SHIM.format(notes=notes, program=program))
            os.chmod(os.path.join(shims, program), 0o755)
        env = {"VELMO_SIGN_PKCS12": self.pkcs12, "VELMO_SIGN_PASSWORD": PASSWORD,
               "PATH": shims + os.pathsep + os.environ["PATH"]}
        rc, setup, output, _ = self.build(env)
        self.assertEqual(rc, 0, output)
        self.assertEqual(verify(setup, self.cert)[0], 0)

        runs = {program: [] for program in ("makensis", "osslsigncode")}
        for name in sorted(os.listdir(notes)):
            with open(os.path.join(notes, name), "rb") as f:
                runs[name.split("-")[0]].append(f.read().decode("utf-8", "replace"))
        self.assertEqual(len(runs["makensis"]), 2, "the uninstaller, then the setup")
        for note in runs["makensis"]:
            self.assertNotIn(PASSWORD, note)
            self.assertNotIn("VELMO_SIGN_PASSWORD=", note)
        self.assertEqual(len(runs["osslsigncode"]), 3, "the launcher, the uninstaller, the setup")
        for note in runs["osslsigncode"]:
            args = note.split("\0")
            self.assertNotIn(PASSWORD, note)
            self.assertNotIn("VELMO_SIGN_PASSWORD=", note)
            out = args[args.index("-out") + 1]
            folder, mode = os.path.dirname(out), args[args.index("mode") + 1]
            self.assertEqual(mode, "700", f"{out} is signed in a folder others can see into")
            self.assertNotIn(folder, (tempfile.gettempdir(), os.path.dirname(setup)))
            self.assertFalse(os.path.exists(folder), f"{folder} is left behind")

    def test_a_certificate_that_cannot_sign_stops_the_build(self):
        cases = [
            ("no password given", {"VELMO_SIGN_PKCS12": "{p12}"}),
            ("a wrong password", {"VELMO_SIGN_PKCS12": "{p12}", "VELMO_SIGN_PASSWORD": "wrong"}),
            ("no such file", {"VELMO_SIGN_PKCS12": "{dir}/missing.p12",
                              "VELMO_SIGN_PASSWORD": PASSWORD}),
        ]
        for name, env in cases:
            with self.subTest(name):
                env = {k: v.format(p12=self.pkcs12, dir=self.dir) for k, v in env.items()}
                rc, _, output, out = self.build(env)
                self.assertNotEqual(rc, 0, output)
                self.assertEqual(os.listdir(out), [], "a setup was left behind")
                self.assertNotIn(PASSWORD, output)


if __name__ == "__main__":
    unittest.main()
