"""Port 3001 belongs to the whole computer: another program, or another
person's Velmo Books, may hold it on 127.0.0.1 or on [::1], where Windows and
browsers look first for localhost. Nothing then starts or opens; while the
launcher runs, [::1]:3001 is its own and relayed to its server."""

import os
import socket
import sqlite3
import time
import urllib.request

import pointer
import winehost
from install import (Install, InstallTest, Listener, default_browser_urls, elapsed, running,
                     take_other_ports, wait_port)

REFUSAL = (
    "Velmo Books did not start, for your safety.\n\nPort 3001 on this computer is already in use "
    "by another program, or by another person's Velmo Books (someone else signed in to this "
    "computer). That program could see everything the program window shows and everything you "
    "type into it.\n\nWindows does not say which program it is.\n\nClose that program, or ask "
    "the other person to choose \"Stop and exit\" in their Velmo Books, and then try again. Your "
    "books are not affected.")


def logged(where):
    return f"nothing started or opened: another program listens on {where} (program unknown)"


def page(host):
    """What http://host:3001/ answers, from Linux."""
    with urllib.request.urlopen(f"http://{host}:3001/", timeout=10) as r:
        return r.read().decode()


def can_bind(host, reuse):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, 3001))
            return True
        except OSError:
            return False


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def refused_every_way(test, app, where):
    """The start, "Open", "Open in web browser" and a second start: a box each,
    and nothing started or opened."""
    urls = len(default_browser_urls(app.wine))
    for name, action in [("start", None), ("Open", lambda: app.menu(1)),
                         ("Open in web browser", lambda: app.menu(2)),
                         ("a second start", lambda: app.run(timeout=30))]:
        with test.subTest(name):
            if action:
                action()
            test.assertEqual(app.box(), ("error", REFUSAL))
            # Once the box is closed, the icon no longer says that it starts.
            test.assertTrue(winehost.wait_until(
                lambda: app.tooltip() == "Velmo Books - not running", 10), app.tooltip())
    test.assertEqual(app.started("node.exe"), [], "no server started")
    test.assertEqual(app.started("msedge.exe"), [], "no window opened")
    test.assertEqual(len(default_browser_urls(app.wine)), urls, "no browser opened")
    test.assertEqual(app.log_lines().count(logged(where)), 4)


class Refusals(InstallTest):
    """What the launcher refuses, each way a person asks for the program, when
    no other port is free to move to."""

    def setUp(self):
        super().setUp()
        take_other_ports(self)

    def env(self, **extra):
        env = self.app.browser_env()
        env.update(STANDIN_LISTEN_MS="0", **extra)
        return env

    def opens_as_before(self, app, windows=1):
        app.menu(1)
        self.assertTrue(winehost.wait_until(lambda: len(app.started("msedge.exe")) == windows, 30))
        self.assertEqual(len(app.started("node.exe")), 1)
        self.assertTrue(app.no_box(1000))

    def test_a_listener_on_127_0_0_1_before_the_start(self):
        other = Listener("127.0.0.1")
        self.addCleanup(other.close)
        self.app.spawn(env=self.env())
        refused_every_way(self, self.app, "127.0.0.1:3001")
        other.close()
        self.opens_as_before(self.app)

    def test_a_restore_at_the_start_beside_a_listener_on_127_0_0_1(self):
        other = Listener("127.0.0.1")
        self.addCleanup(other.close)
        backup = os.path.join(self.app.root, "velmo-books-20261001-101500.db")
        with sqlite3.connect(backup) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY)")
        db.close()
        os.makedirs(self.app.data, exist_ok=True)
        books = os.path.join(self.app.data, "app.db")
        with open(books, "wb") as f:
            f.write(b"the books as they were")
        self.app.spawn("--restore", self.app.wine.winpath(backup), env=self.env())
        # Refused as every start is, before any question, and only once.
        self.assertEqual(self.app.box(timeout_ms=30000), ("error", REFUSAL))
        self.assertTrue(self.app.no_box(2000))
        self.assertEqual(self.app.tooltip(), "Velmo Books - not running")
        self.assertEqual(self.app.started("node.exe"), [], "no server started")
        with open(books, "rb") as f:
            self.assertEqual(f.read(), b"the books as they were")
        self.assertNotIn("books restored", self.app.log())
        self.assertIn(logged("127.0.0.1:3001"), self.app.log_lines())

    def test_a_listener_on_ipv6_loopback_before_the_start(self):
        other = Listener("::1")
        self.addCleanup(other.close)
        self.app.spawn("--background", env=self.env())
        refused_every_way(self, self.app, "[::1]:3001")
        other.close()
        # Taken again at the next open, and relayed from then on.
        self.opens_as_before(self.app)
        self.assertFalse(can_bind("::1", True))


class TwoPeople(InstallTest):
    """Two people signed in to one computer: each has a Wine prefix (named
    objects, registry, display) of their own, in one network namespace."""

    def test_the_second_persons_launcher_never_reaches_the_first_persons_server(self):
        take_other_ports(self)  # no port to move to
        a = Install(wine=winehost.other_person())
        self.addCleanup(a.close)
        a_env = a.browser_env()
        a_env.update(STANDIN_LISTEN_MS="0", STANDIN_PAGE="A's books")
        a.spawn("--background", env=a_env)
        self.assertTrue(wait_port(True))
        # [::1] is relayed once A's launcher has seen its server answer.
        self.assertTrue(winehost.wait_until(
            lambda: (a.tooltip() or "").startswith("Velmo Books - running"), 10))
        self.assertEqual(page("[::1]"), "A's books")

        b = self.app
        fetched = os.path.join(b.root, "fetched.txt")
        b_env = b.browser_env()
        b_env.update(STANDIN_LISTEN_MS="0", STANDIN_PAGE="B's books", STANDIN_FETCH_MS="0",
                     STANDIN_FETCH_LOG=b.wine.winpath(fetched))
        b.spawn("--background", env=b_env)
        refused_every_way(self, b, "[::1]:3001")
        self.assertEqual(lines(fetched), [], "B's browser never asked anything")

        # B leaves a box unanswered and stops its launcher: at once, not after 15 s.
        self.assertEqual(b.run(timeout=30).returncode, 0)
        self.assertFalse(b.no_box(10000), "a second start shows the box")
        started = time.monotonic()
        self.assertEqual(b.run("--stop", timeout=60).returncode, 0)
        self.assertLess(elapsed(started), 8, "Wine's icon removal alone takes 2 s")
        self.assertEqual(b.driver("wait-no-tray", "--timeout-ms", "10000")[0], 0)
        self.assertIn("launcher stopped", b.log_lines())
        self.assertTrue(winehost.port_open(), "A's server runs on")
        self.assertEqual(a.tooltip(), "Velmo Books - running at http://localhost:3001")

        # With A's launcher gone, B's starts and opens as before, onto its own server.
        self.assertEqual(a.run("--stop", timeout=60).returncode, 0)
        self.assertTrue(wait_port(False, 10))
        b.spawn(env=b_env)
        self.assertTrue(winehost.wait_until(lambda: lines(fetched), 30))
        self.assertEqual(lines(fetched), ["::1 B's books"])
        self.assertTrue(b.no_box(1000))


class Answering(Listener):
    """Another program on host:3001 that answers every request with its own page,
    and counts the connections it got."""

    def __init__(self, host, body):
        self.body = body.encode()
        self.connections = 0
        super().__init__(host)

    def _accept(self):
        while not self._stop.is_set():
            try:
                c = self.socket.accept()[0]
            except OSError:
                continue
            self.connections += 1
            with c:
                c.settimeout(2)
                try:
                    c.recv(65536)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                              % (len(self.body), self.body))
                except OSError:
                    pass


class LoopbackRelay(InstallTest):
    def test_after_our_server_ended_nothing_reaches_a_program_that_took_the_port(self):
        # Our server answers, and ends after 3 s as a crash would; started again, it
        # ends so again, and is not started a third time.
        self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0", "STANDIN_PAGE": "our page",
                                            "STANDIN_EXIT_MS": "3000", "STANDIN_EXIT_CODE": "1"})
        self.assertTrue(winehost.wait_until(
            lambda: (self.app.tooltip() or "").startswith("Velmo Books - running"), 30))
        self.assertEqual(page("[::1]"), "our page")
        icon, text = self.app.box(timeout_ms=40000)
        self.assertTrue(text.startswith("Velmo Books could not start."), text)
        self.assertEqual(len(self.app.server_pids()), 2)
        self.assertTrue(wait_port(False, 10))

        # Another program takes 127.0.0.1:3001; a window left open asks [::1] again.
        other = Answering("127.0.0.1", "their page")
        self.addCleanup(other.close)
        self.assertEqual(page("127.0.0.1"), "their page")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                with self.assertRaises(OSError, msg="reset, never relayed"):
                    page("[::1]")
        self.assertEqual(other.connections, 1, "only our own request to 127.0.0.1 came")
        self.assertFalse(can_bind("::1", True), "and [::1] is still held")

    def test_while_the_launcher_runs_every_request_to_localhost_reaches_its_server(self):
        fetched = os.path.join(self.app.root, "fetched.txt")
        env = self.app.browser_env()
        # The browser waits before it connects, as a slow one does.
        env.update(STANDIN_LISTEN_MS="0", STANDIN_PAGE="our page", STANDIN_FETCH_MS="800",
                   STANDIN_FETCH_LOG=self.app.wine.winpath(fetched))
        self.app.spawn(env=env)
        self.assertTrue(winehost.wait_until(lambda: self.app.started("msedge.exe"), 30))
        # Meanwhile another program tries to take the address, or the wildcard one.
        for host in ("::1", "::"):
            for reuse in (False, True):
                self.assertFalse(can_bind(host, reuse), f"{host} SO_REUSEADDR={reuse}")
        self.assertTrue(winehost.wait_until(lambda: lines(fetched), 15))
        self.assertEqual(lines(fetched), ["::1 our page"])
        self.assertEqual(page("[::1]"), "our page")
        self.assertEqual(page("127.0.0.1"), "our page")

        # A person opens the menu, once the window is gone, and leaves it open:
        # requests and a second start are still served.
        self.assertTrue(winehost.wait_until(lambda: not running(self.app, "msedge.exe"), 15))
        self.app.open_menu_by_hand()
        self.assertEqual(page("[::1]"), "our page")
        self.assertEqual(self.app.run(timeout=30).returncode, 0)
        self.assertTrue(winehost.wait_until(lambda: len(lines(fetched)) == 2, 30))
        self.assertEqual(lines(fetched)[1], "::1 our page")
        self.assertEqual(self.app.driver("menu-shown")[0], 0, "the menu is still open")
        pointer.click(self.app.wine, 640, 400)
        self.assertEqual(self.app.driver("menu-gone", "--timeout-ms", "5000")[0], 0)

        # Stopped, the launcher lets the address go; the next start takes it again.
        self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
        self.assertTrue(wait_port(False, 10))
        self.assertTrue(can_bind("::1", True))
        self.app.spawn(env=env)
        self.assertTrue(winehost.wait_until(lambda: len(lines(fetched)) == 3, 30))
        self.assertEqual(lines(fetched)[2], "::1 our page")
        self.assertTrue(self.app.no_box(1000))
