"""The launcher under faults: ended abruptly, servers that crash, hang or answer
late, Explorer restarting and the end of the Windows session."""

import os
import sqlite3
import subprocess
import time

import winehost
from install import NODE, InstallTest, running, wait_port

WARNING_START = "Velmo Books stopped unexpectedly.\n\n"
FAILED_START = "Velmo Books could not start.\n\n"


class AbruptEnd(InstallTest):
    def test_killing_the_launcher_anywhere_in_a_start_leaves_no_server(self):
        # From before the server's start, through its start and the job
        # assignment, to well after it.
        for delay_ms in range(0, 1600, 200):
            with self.subTest(delay_ms=delay_ms):
                pid = self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
                time.sleep(delay_ms / 1000)
                self.app.driver("kill", str(pid))
                self.assertTrue(winehost.wait_until(lambda: not running(self.app, "node.exe"), 10),
                                f"orphaned server after {delay_ms} ms")
                self.assertTrue(wait_port(False, 5))
                self.assertFalse(running(self.app, "Velmo Books.exe"))


class BadServers(InstallTest):
    def test_server_that_dies_at_once_is_reported_with_its_last_lines(self):
        # It never answered: a start that failed, told once, at once.
        lines = "|".join(f"fatal {i}" for i in range(12))
        self.app.spawn("--background", env={"STANDIN_STDERR": lines, "STANDIN_EXIT_CODE": "1"})
        icon, text = self.app.box()
        self.assertEqual(icon, "error")
        self.assertTrue(text.startswith(FAILED_START + "\n".join(f"fatal {i}" for i in range(4, 12))
                                        + "\n\nPlease run the latest setup again."), text)
        self.assertEqual(self.app.tooltip(), "Velmo Books - not running")
        self.assertIn("server ended: exit status 1", self.app.log_lines())

    def test_server_output_that_could_blank_or_overflow_the_box_is_shown_safely(self):
        r = "\ufffd"
        lines = [  # (as written, as the box shows it)
            (b"x" * 300_000, None),  # begins before the part of the file that is read
            (b"dropped: the ninth line from the end", None),
            (b"Z:\\app\\run.js:1", "Z:\\app\\run.js:1"),
            (b"!function(){" + b"W" * 200_000, "!function(){" + "W" * 37 + "\u2026" + "W" * 30),
            (b" " * 5_000 + b"^", " " * 199 + "\u2026"),
            (b"TypeError: boom\x00 after a NUL, \x1b[31mred\x1b[0m, bell\x07, del\x7f, C1 \xc2\x85",
             f"TypeError: boom{r} after a NUL, {r}[31mred{r}[0m, bell{r}, del{r}, C1 {r}"),
            ("invoice \u202eexe.fdp\u202c and \u2066isolated\u2069".encode(),
             f"invoice {r}exe.fdp{r} and {r}isolated{r}"),
            (b"W " * 10_000, "W " * 99 + "W\u2026"),
            ("\u65e5\u672c ".encode() * 3_000, "\u65e5\u672c " * 66 + "\u65e5\u2026"),
            (b"tabs:" + b"\t" * 100 + b"end", "tabs:" + "\t" * 5 + "\u2026" + "\t" * 3 + "end"),
        ]
        errors = os.path.join(self.app.root, "stderr.bin")
        with open(errors, "wb") as f:
            f.write(b"\n".join(written for written, _ in lines) + b"\n")
        self.app.spawn("--background", env={"STANDIN_STDERR_FILE": self.app.wine.winpath(errors),
                                            "STANDIN_EXIT_CODE": "1"})
        # A first start waits for the notification area, which a session that
        # starts beside three others can be slow to show: up to 90 s here.
        where = self.app.box_rect(timeout_ms=90_000)
        self.assertIsNotNone(where, self.app.log())
        self.assertEqual(where["screen"], (1280, 800))
        for part in ("box", "ok"):
            left, top, right, bottom = where[part]
            self.assertTrue(0 <= left < right <= 1280 and 0 <= top < bottom <= 800,
                            f"the {part} lies at {where[part]}, off a 1280x800 screen")
        print(f"box at {where['box']}, its OK button at {where['ok']}")
        icon, text = self.app.box()
        self.assertEqual(icon, "error")
        tail = "\n".join(shown for _, shown in lines if shown is not None)
        self.assertEqual(text, (
            FAILED_START + tail + "\n\nPlease run the latest setup again. Your books are not "
            "affected. If it still does not start, use \"Save a problem report\" in the tray "
            "menu (the Velmo Books icon in the notification area, near the clock) and send the file it makes to support@velmobooks.com."))

    def test_server_that_crashes_after_each_open_is_reported_each_time(self):
        self.app.spawn("--background", env={"STANDIN_EXIT_CODE": "3", "STANDIN_EXIT_MS": "300"})
        for round in range(1, 4):
            with self.subTest(round=round):
                icon, text = self.app.box()
                self.assertEqual(icon, "error")  # it never answered: a failed start
                self.assertEqual(len(self.app.server_pids()), round)
                self.app.menu(1)
                self.assertTrue(winehost.wait_until(
                    lambda: len(self.app.server_pids()) == round + 1, 20))
        self.assertEqual(self.app.log().count("server ended: exit status 3"), 3)

    def test_server_that_never_answers_gets_one_box_after_90_seconds_and_keeps_running(self):
        self.app.spawn("--background", env={"STANDIN_EXIT_MS": "forever",
                                            "STANDIN_STDERR": "waiting for the disk"})
        self.assertTrue(self.app.wait_log("server started pid", 90), self.app.log())
        started = time.monotonic()
        self.assertTrue(self.app.no_box(60_000), "no box within the first minute")
        icon, text = self.app.box(timeout_ms=60_000)
        self.assertGreaterEqual(time.monotonic() - started, 85)
        self.assertEqual(icon, "error")
        self.assertTrue(text.startswith("Velmo Books could not start.\n\nwaiting for the disk\n\n"
                                        "Please run the latest setup again."), text)
        self.assertEqual(self.app.tooltip(), "Velmo Books - not running")
        self.assertEqual(len(running(self.app, "node.exe")), 1, "the server is left running")
        self.assertEqual(len(self.app.server_pids()), 1)

    def test_server_that_answers_after_30_seconds_gets_its_window(self):
        env = self.app.browser_env()
        env["STANDIN_LISTEN_MS"] = "30000"
        self.app.spawn(env=env)
        self.assertTrue(self.app.wait_log("server started pid", 90), self.app.log())
        self.assertEqual(self.app.tooltip(), "Velmo Books - starting...")
        self.assertTrue(winehost.wait_until(lambda: self.app.started("msedge.exe"), 60))
        self.assertEqual(self.app.tooltip(), "Velmo Books - running at http://localhost:3001")
        self.assertTrue(self.app.no_box(500))
        self.assertEqual(len(self.app.server_pids()), 1)


class ShellEvents(InstallTest):
    def test_explorer_restart_keeps_the_icon_and_its_menu(self):
        self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
        self.assertTrue(wait_port(True))
        self.assertEqual(self.app.driver("broadcast-taskbarcreated")[0], 0)
        self.assertTrue(self.app.wait_tray())
        self.app.menu(-1)  # Stop and exit, the last item
        self.assertTrue(self.app.wait_log("launcher stopped\n"))

    def test_end_of_session_stops_the_server(self):
        self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
        self.assertTrue(wait_port(True))
        self.assertEqual(self.app.driver("endsession")[0], 0)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.assertTrue(wait_port(False, 10))
        self.assertFalse(running(self.app, "node.exe"))
        self.assertTrue(self.app.no_box(500))


class CouldNotStart(InstallTest):
    """What stands in the way of a start, with the real runtime: each cause gets one
    box that names it, the tooltip says the program is not running, and no second
    box follows. One launcher; each case after the first is a click on "Open"."""

    runtime = "node"

    def next_box(self):
        icon, text = self.app.box() or (None, self.app.log())
        self.assertEqual(icon, "error", text)
        self.assertEqual(self.app.tooltip(), "Velmo Books - not running")
        return text

    def test_each_cause_gets_one_box_at_once_and_no_second_one(self):
        app = self.app
        books = os.path.join(app.data, "app.db")
        os.makedirs(app.data)
        with sqlite3.connect(books) as db:
            db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, "
                       "description TEXT, amount_cents INTEGER)")
        db.close()

        # Another program holds the books open and shares nothing.
        holder = app.hold(app.win("data", "app.db"))
        app.spawn("--background")
        self.assertEqual(self.next_box(), (
            f"Velmo Books could not start:\n\nAnother program has your books open "
            f"({app.win('data', 'app.db')}). Close that program, and then use \"Open Velmo "
            'Books" in the tray menu (the Velmo Books icon in the notification area, near the clock).'))
        # Wine's Restart Manager names no program: the words stay general.
        self.assertIn("the books are held open by another program (Windows does not say "
                      "which): ", app.log())
        self.assertEqual(app.server_pids(), [], "no server was started")
        holder.kill()
        holder.wait(timeout=30)

        # A data folder that cannot be written: a read-only mount over it.
        r = subprocess.run(["mount", "--bind", app.data, app.data], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount here: " + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", app.data], capture_output=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", app.data], check=True)
        app.menu(1)
        self.assertEqual(self.next_box(), (
            f"Velmo Books could not start:\n\nThe data folder {app.win('data')} cannot be "
            "written: no file can be made in it. Make sure that the folder is not read-only "
            'and that you may change it, and then use "Open Velmo Books" in the tray menu (the Velmo Books icon in the notification area, near the clock).'))
        subprocess.run(["umount", app.data], check=True)

        # An engine the system will not open. Wine's server runs as root here and reads
        # any file, so a folder stands in its place: opening it as a file is refused
        # with the same "access denied" a security program's block gives.
        engine = os.path.join(app.dir, "runtime", "node.exe")
        os.remove(engine)
        os.mkdir(engine)
        app.menu(1)
        self.assertEqual(self.next_box(), (
            f"Velmo Books could not start:\n\nThe program engine {app.win('runtime', 'node.exe')} "
            "cannot be run: Windows denied access to it. A security program may have blocked "
            "it. Allow it there, or run the setup again."))
        os.rmdir(engine)
        os.symlink(NODE, engine)

        # A server that ends during the wait (books that are no database): its box at
        # once, with its last words, and no report of an unexpected end.
        with open(books, "wb") as f:
            f.write(b"no database at all, " * 300)
        app.menu(1)
        text = self.next_box()
        self.assertTrue(text.startswith("Velmo Books could not start.\n\nvelmo-books: cannot open "
                                        f"the books at {app.win('data', 'app.db')}: "), text)
        self.assertTrue(text.endswith(
            "\n\nPlease run the latest setup again. Your books are not affected. If it still "
            'does not start, use "Save a problem report" in the tray menu (the Velmo Books icon in the notification area, near the clock) and send the file it '
            "makes to support@velmobooks.com."), text)
        self.assertIn("could not start: the server ended before it answered", app.log_lines())
        self.assertEqual(len(app.server_pids()), 1)
        self.assertTrue(app.wait_log("server ended: exit status 1"))

        # No second box for any of them: two minutes after the last, which the readiness
        # wait (90 s) would have filled.
        self.assertTrue(app.no_box(120_000), "a second box")
        self.assertEqual(self.app.tooltip(), "Velmo Books - not running")

        # And once nothing is in the way, a start works and the tooltip says so.
        os.remove(books)
        app.menu(1)
        self.assertTrue(winehost.wait_until(
            lambda: app.tooltip() == "Velmo Books - running at http://localhost:3001", 60),
            app.log())
        self.assertTrue(app.no_box(500))
