"""Two people signed in to one computer at once, each with their own books:
two Wine prefixes on one loopback, the real runtime and the sample bundle."""

import json
import os
import subprocess
import unittest
import urllib.parse

import winehost
from install import Install, InstallTest, wait_port
from winehost import REPO

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
NOT_YOURS = "This is the Velmo Books of someone signed in to this computer."
BROWSER = os.path.join(REPO, "third_party", "browser")
BROWSER_CHECK = os.path.join(REPO, "tests", "e2e", "browser_check.js")


def post(app, description):
    form = urllib.parse.urlencode({"date": "2026-05-04", "description": description,
                                   "amount": "1.23"}).encode()
    return winehost.books(app.data, "/entries", form, FORM)[0]


def window_addresses(app):
    """The addresses the program window was opened on, in turn."""
    return [rec["cmdline"].split("--app=")[1].split()[0] for rec in app.started("msedge.exe")]


class TwoPeopleAtOnce(InstallTest):
    runtime = "node"

    def start(self, app, port):
        """Starts the launcher as a person does, until its server answers on `port`
        and its window opened."""
        windows = len(app.started("msedge.exe"))
        app.spawn(env=app.browser_env())
        # The other person's session is new at its first start: its shell may
        # take a while under load before the icon, and so the server, comes.
        self.assertTrue(app.wait_tray(timeout_ms=120000), app.log())
        self.assertTrue(winehost.wait_until(lambda: winehost.port_open(port), 90), app.log())
        self.assertTrue(winehost.wait_until(
            lambda: len(app.started("msedge.exe")) == windows + 1, 60), app.log())
        self.assertEqual(window_addresses(app)[-1],
                         f"http://localhost:{port}/?key={winehost.access_key(app.data)}")
        self.assertEqual(winehost.port_of(app.data, None), port)

    def stop(self, app, port):
        self.assertEqual(app.run("--stop", timeout=60).returncode, 0)
        self.assertTrue(wait_port(False, 20) if port == 3001 else
                        winehost.wait_until(lambda: not winehost.port_open(port), 20))

    def person_a(self):
        a = Install(runtime="node", wine=winehost.other_person())
        self.addCleanup(a.close)
        return a

    def test_each_person_gets_a_port_and_books_of_their_own_and_nobody_elses(self):
        a, b = self.person_a(), self.app
        self.start(a, 3001)
        self.assertEqual(post(a, "Marker of the books of A"), 303)

        # B starts while A runs: a server, a window and books of B's own, no box.
        self.start(b, 3002)
        self.assertTrue(b.no_box(1000))
        self.assertNotIn("the new address was told in a balloon", b.log_lines(),
                         "a first start has no old address to tell of")
        self.assertNotEqual(winehost.access_key(a.data), winehost.access_key(b.data))
        for rec in b.started("msedge.exe"):
            self.assertFalse([e for e in rec["env"] if e.upper().startswith("VELMO_ACCESS_KEY")],
                             "the browser gets no key in its environment")

        # Both work at once, each on their own books.
        self.assertEqual(post(b, "Marker of the books of B"), 303)
        self.assertEqual(post(a, "A again"), 303)
        page_a, page_b = winehost.books(a.data)[1], winehost.books(b.data)[1]
        self.assertIn("Marker of the books of A", page_a)
        self.assertIn("A again", page_a)
        self.assertNotIn("Marker of the books of B", page_a)
        self.assertIn("Marker of the books of B", page_b)
        self.assertNotIn("Marker of the books of A", page_b)

        # From B's side: A's address without A's key gets the page that says
        # whose it is, and no byte of A's books; B's own key is no key there.
        for path in ("/", "/api/entries", f"/?key={winehost.access_key(b.data)}"):
            with self.subTest(path=path[:10]):
                status, _, body = winehost.http(f"http://127.0.0.1:3001{path}")
                self.assertEqual(status, 401)
                self.assertIn(NOT_YOURS, body)
                self.assertNotIn("Marker of the books of A", body)
                self.assertNotIn("Opening balance", body)
        # Through [::1], the relay of A's launcher: the same.
        status, _, body = winehost.http("http://[::1]:3001/api/entries")
        self.assertEqual(status, 401)
        self.assertNotIn("Marker of the books of A", body)
        # With A's key it works.
        self.assertIn("Marker of the books of A", winehost.books(a.data, "/api/entries")[1])
        for app in (a, b):
            log = app.log() + app.read("data", "server.log") + app.read("data", "server-errors.log")
            self.assertNotIn(winehost.access_key(app.data), log, "the key is never logged")
            self.assertNotIn("does not ask for the access key", log)

        # B's --stop ends only B.
        self.stop(b, 3002)
        self.assertTrue(winehost.port_open(3001), "A's server runs on")
        self.assertEqual(a.tooltip(), "Velmo Books - running at http://localhost:3001")

        # Both start again and keep their ports; B first, while 3001 is free.
        self.stop(a, 3001)
        self.start(b, 3002)
        self.start(a, 3001)
        self.assertIn("Marker of the books of B", winehost.books(b.data)[1])

        # A's launcher takes B's port meanwhile: B's next start moves, with one
        # balloon and no box, and its window opens on the new address.
        self.stop(b, 3002)
        self.stop(a, 3001)
        with open(os.path.join(a.data, "port.txt"), "w") as f:
            f.write("3002\n")
        self.start(a, 3002)
        self.start(b, 3001)
        self.assertTrue(b.no_box(1000))
        self.assertEqual(b.log_lines().count("the new address was told in a balloon"), 1)
        self.assertIn("port 3002 is taken by another program or person: moved to 3001",
                      b.log_lines())
        self.assertIn("Marker of the books of B", winehost.books(b.data)[1])
        self.assertNotIn("Marker of the books of B", winehost.books(a.data)[1])

    @unittest.skipUnless(os.path.isdir(os.path.join(BROWSER, "node_modules", "puppeteer-core")),
                         "puppeteer-core is not installed (scripts/setup.sh)")
    def test_a_real_browser_gets_the_cookie_and_another_profile_gets_the_refusal(self):
        b = self.app
        self.start(b, 3001)
        r = subprocess.run(["node", BROWSER_CHECK, "http://localhost:3001",
                            winehost.access_key(b.data)],
                           env=dict(os.environ, NODE_PATH=os.path.join(BROWSER, "node_modules")),
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        seen = json.loads(r.stdout)
        self.assertEqual(seen["keyed"]["url"], "http://localhost:3001/", "the key left the address")
        self.assertEqual(seen["keyed"]["status"], 200)
        self.assertIn("<h1>Velmo Books</h1>", seen["keyed"]["html"])
        cookie = seen["keyed"]["cookie"]
        self.assertEqual((cookie["name"], cookie["httpOnly"], cookie["sameSite"], cookie["path"]),
                         ("velmo-books-3001", True, "Strict", "/"))
        self.assertGreater(cookie["days"], 365, "long-lived")
        self.assertEqual(seen["posted"]["url"], "http://localhost:3001/")
        self.assertIn("Posted from the browser", seen["posted"]["html"])
        self.assertEqual(seen["other"]["status"], 401)
        self.assertIn(NOT_YOURS, seen["other"]["html"])
        self.assertNotIn("Posted from the browser", seen["other"]["html"])
        self.assertIn("Posted from the browser", winehost.books(b.data)[1])


if __name__ == "__main__":
    unittest.main()
