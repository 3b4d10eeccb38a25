"""Starts and stops that meet: a start right after "Stop and exit" or "--stop" comes
up, and nothing on the way out waits without a bound: a hung backup script, a restore
waiting for it, a box left unanswered and a menu left open."""

import os
import subprocess
import time

import test_checked_backups as checked
import winehost
from install import STANDIN, InstallTest, elapsed, running, wait_port
from test_checked_backups import CheckedBackupTest

LISTEN = {"STANDIN_LISTEN_MS": "300"}
RUNNING = "Velmo Books - running at http://localhost:3001"
WAITS = "a start () waits for the launcher that is stopping to end"


def alive(app, pid):
    return app.driver("alive", str(pid))[0] == 0


class StartAfterStop(InstallTest):
    def start(self, *args):
        env = self.app.browser_env()
        env.update(LISTEN)
        pid = self.app.spawn(*args, env=env)
        self.assertTrue(self.app.wait_tray(), self.app.log())
        return pid, env

    def comes_up(self, old, windows, starts):
        """The launcher before has ended; a new one shows its icon, answers and opens
        its window."""
        self.assertTrue(winehost.wait_until(lambda: not alive(self.app, old), 30),
                        "the launcher before is still running")
        self.assertTrue(self.app.wait_tray(), self.app.log())
        self.assertTrue(winehost.wait_until(
            lambda: len(self.app.started("msedge.exe")) == windows, 60), self.app.log())
        self.assertTrue(winehost.wait_until(lambda: self.app.tooltip() == RUNNING, 30),
                        self.app.tooltip())
        self.assertEqual(self.app.log().count("launcher 10.86 started ()\n"), starts,
                         self.app.log())
        self.assertEqual(len(self.app.server_pids()), 2)
        self.assertTrue(self.app.no_box(500))

    def test_a_start_just_after_stop_and_exit_comes_up(self):
        old, env = self.start()
        self.assertTrue(winehost.wait_until(lambda: self.app.started("msedge.exe"), 30))
        self.app.menu(-1)  # Stop and exit, chosen in the menu
        time.sleep(0.3)
        self.app.spawn(env=env)
        self.comes_up(old, windows=2, starts=2)
        lines = self.app.log_lines()
        # The new start waited for the old launcher's end, and then started.
        self.assertIn(WAITS, lines)
        waited = lines.index(WAITS)
        ended = [i for i, line in enumerate(lines)
                 if line.startswith("the launcher that was stopping has ended after ")]
        self.assertEqual(len(ended), 1, lines)
        self.assertLess(waited, ended[0])
        self.assertLess(lines.index("launcher stopped"), ended[0])
        self.assertEqual(lines[ended[0] + 1], "launcher 10.86 started ()")

    def test_a_start_right_after_stop_returns_comes_up(self):
        # The launcher has a box nobody answered and a menu left open.
        old, env = self.start("--background")
        self.assertTrue(wait_port(True))
        self.app.menu(3)  # Back up now: no books, and its box stays
        self.assertFalse(self.app.no_box(10_000), "the box shows")
        self.app.open_menu_by_hand()
        started = time.monotonic()
        self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
        self.assertLess(elapsed(started), 20)
        # It returned only once that launcher had ended.
        self.assertFalse(alive(self.app, old), "--stop returned while the launcher ran")
        self.assertFalse(winehost.port_open())
        self.assertTrue(any(line.startswith("stop request: the launcher has ended after ")
                            for line in self.app.log_lines()), self.app.log())
        self.app.spawn(env=env)
        self.comes_up(old, windows=1, starts=1)
        self.assertNotIn(WAITS, self.app.log_lines(), "nothing was left to wait for")


class BoundedExit(CheckedBackupTest):
    """A backup script that never ends holds the books; a restore waits for them."""

    backup_of = checked.RestoreByHand.backup_of
    question = checked.RestoreByHand.question

    def hung_backup(self):
        """A launcher whose backup script hangs: (app, books, documents, its pid)."""
        app, books, documents = self.launcher(rows=4, runtime="standin")
        env = {"STANDIN_LISTEN_MS": "0", "STANDIN_SCRIPT_EXIT": "backup.js=forever"}
        pid = app.spawn("--background", env=env)
        self.assertTrue(app.wait_tray(), app.log())
        self.assertTrue(wait_port(True))
        app.menu(3)  # Back up now
        self.assertTrue(winehost.wait_until(lambda: len(running(app, "node.exe")) == 2, 30),
                        "the backup script runs")
        return app, books, documents, pid

    def assert_cancelled(self, app, documents):
        folder = self.wine.winpath(os.path.join(documents, "Velmo Books Backups"))
        self.assertIn(f"backup cancelled: Velmo Books is stopping; nothing was saved in {folder}",
                      app.log_lines())
        self.assertIn("launcher stopped", app.log_lines())
        self.assertEqual(running(app, "node.exe"), [], "the hung script was ended")

    def test_a_hung_backup_script_does_not_hold_up_a_stop_request(self):
        app, books, documents, pid = self.hung_backup()
        app.open_menu_by_hand()  # and left open
        started = time.monotonic()
        self.assertEqual(app.run("--stop", timeout=60).returncode, 0)
        print(f"--stop with a hung backup script: {elapsed(started):.1f} s")
        self.assertFalse(alive(app, pid), app.log())
        self.assert_cancelled(app, documents)
        self.assertEqual(os.listdir(os.path.join(documents, "Velmo Books Backups")), [])

    def test_a_hung_backup_script_does_not_hold_up_stop_and_exit(self):
        app, books, documents, pid = self.hung_backup()
        before = open(books, "rb").read()
        backup = self.backup_of(documents, rows=2)
        # A restore handed over by a second start, answered, waits for the books.
        subprocess.run(["wine", app.exe, "--restore", self.wine.winpath(backup)],
                       env=self.wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.question(app, backup, "yes")
        time.sleep(2)
        self.assertNotIn("restore", app.log(), "the restore waits for the backup")

        started = time.monotonic()
        app.menu(-1)  # Stop and exit
        self.assertTrue(winehost.wait_until(lambda: not alive(app, pid), 40),
                        f"the launcher still runs: {app.log()}")
        print(f"Stop and exit with a hung backup script: {elapsed(started):.1f} s")
        self.assert_cancelled(app, documents)
        self.assertIn(f"restore of {self.wine.winpath(backup)} not begun: Velmo Books is "
                      "stopping", app.log_lines())
        self.assertEqual(os.listdir(os.path.dirname(backup)), [os.path.basename(backup)],
                         "no backup left from the script")
        self.assertEqual(open(books, "rb").read(), before, "the books are as they were")
        self.assertFalse([f for f in os.listdir(app.data) if f.startswith("replaced-")])


class TruncatedEngine(InstallTest):
    def test_a_truncated_engine_gets_a_box_with_what_to_do_and_a_log_line(self):
        # What a broken download leaves: the start of the program, cut short.
        engine = os.path.join(self.app.dir, "runtime", "node.exe")
        with open(STANDIN, "rb") as f:
            head = f.read(4096)
        with open(engine, "wb") as f:
            f.write(head)
        self.app.spawn("--background")
        icon, text = self.app.box() or (None, self.app.log())
        self.assertEqual(icon, "error", text)
        path = self.app.win("runtime", "node.exe")
        self.assertTrue(text.startswith(f"Velmo Books could not start:\n\nfork/exec {path}: "),
                        text)
        self.assertNotIn("%1", text)
        self.assertTrue(text.endswith(
            "\n\nPlease run the latest setup again. Your books are not affected. If it still does "
            'not start, use "Save a problem report" in the tray menu (the Velmo Books icon in the notification area, near the clock) and send the file it makes '
            "to support@velmobooks.com."), text)
        logged = [line for line in self.app.log_lines() if line.startswith("could not start: ")]
        self.assertEqual(len(logged), 1, self.app.log())
        self.assertTrue(logged[0].startswith(f"could not start: fork/exec {path}: "), logged)
        self.assertNotIn("%1", logged[0])
        self.assertTrue(winehost.wait_until(
            lambda: self.app.tooltip() == "Velmo Books - not running", 10), self.app.tooltip())
