"""A server that ends unexpectedly is started again by itself, within limits: the
real runtime killed from outside as a crash would end it, damaged books, and a
server that cannot start."""

import datetime
import time

import winehost
from install import InstallTest
from test_checked_backups import CheckedBackupTest, when

RESTARTED = "the server answers again after a restart (told in a balloon)\n"
RUNNING = "Velmo Books - running at http://localhost:3001"
# Longer than the few seconds within which a server that ends cannot start.
RAN_A_WHILE = 6


class ServerRestarts(InstallTest):
    runtime = "node"

    def answering(self, servers, timeout):
        self.assertTrue(winehost.wait_until(
            lambda: len(self.app.server_pids()) == servers, timeout), self.app.log())
        self.assertTrue(winehost.wait_until(lambda: self.app.tooltip() == RUNNING, timeout),
                        self.app.log())

    def kill_server(self):
        self.assertEqual(self.app.driver("kill", str(self.app.server_pids()[-1]))[0], 0)

    def test_killed_it_runs_again_three_times_and_the_fourth_end_gives_the_box(self):
        self.app.spawn("--background")
        self.answering(1, 60)
        for round, delay in enumerate((2, 10, 30), 1):
            with self.subTest(round=round):
                time.sleep(RAN_A_WHILE)
                self.kill_server()
                self.assertTrue(self.app.wait_log(
                    f"server restarts in {delay} s after an unexpected end: exit status 1; ",
                    15), self.app.log())
                # Running again within 15 s of the first end; the later ones wait longer.
                self.answering(round + 1, 15 if round == 1 else delay + 20)
                self.assertTrue(winehost.wait_until(
                    lambda: self.app.log().count(RESTARTED) == round, 15), self.app.log())
                self.assertTrue(self.app.no_box(300), "a mended fault needs no box")

        time.sleep(RAN_A_WHILE)
        self.kill_server()
        box = self.app.box(timeout_ms=30000)
        self.assertIsNotNone(box, self.app.log())
        icon, text = box
        self.assertEqual(icon, "warning")
        self.assertTrue(text.startswith("Velmo Books stopped unexpectedly.\n\n"), text)
        self.assertTrue(text.endswith(
            'Use "Open Velmo Books" in the tray menu (the Velmo Books icon in the notification area, near the clock) to start it again. Your books are not '
            'affected. If it keeps happening, use "Save a problem report" in the same menu and '
            "send the file it makes to support@velmobooks.com."), text)
        self.assertIn("server not restarted: it was restarted 3 times within 10 minutes",
                      self.app.log())
        # Longer than the first delay: nothing starts again by itself.
        time.sleep(4)
        self.assertEqual(len(self.app.server_pids()), 4)
        self.assertFalse(winehost.port_open())
        self.assertEqual(self.app.log().count(RESTARTED), 3)


class DamagedBooksAfterAnEnd(CheckedBackupTest):
    def test_damaged_books_get_no_restart_and_their_question_at_once(self):
        app, books, documents = self.launcher(rows=3)
        since = datetime.datetime.now()
        good = self.assert_saved(self.backup(app), self.wine.winpath(documents), documents, since)
        self.start_primary(app, "--background")
        self.assertTrue(winehost.wait_until(lambda: app.tooltip() == RUNNING, 60), app.log())
        time.sleep(RAN_A_WHILE)
        # The schema's page torn under the running server; then it ends.
        with open(books, "r+b") as f:
            f.seek(100)
            f.write(b"\xa5" * 300)
        self.assertEqual(app.driver("kill", str(app.server_pids()[-1]))[0], 0)
        box = app.box(timeout_ms=20000, press="no")
        self.assertIsNotNone(box, app.log())
        icon, text = box
        self.assertTrue(text.startswith("Velmo Books stopped unexpectedly.\n\n"), text)
        self.assertIn(f"\n\nThe books in {app.win('data', 'app.db')} are damaged. Restore the "
                      f"newest good backup, from {when(good)}?", text)
        self.assertIn("server not restarted: the books are damaged", app.log())
        time.sleep(4)
        self.assertEqual(len(app.server_pids()), 1)
        self.assertNotIn("server restarts", app.log())


class ServerThatCannotStart(InstallTest):
    def test_one_that_ends_before_it_answers_is_not_started_again(self):
        self.app.spawn("--background", env={"STANDIN_EXIT_CODE": "3", "STANDIN_EXIT_MS": "300"})
        icon, text = self.app.box(timeout_ms=30000)
        self.assertTrue(text.startswith("Velmo Books could not start."), text)
        time.sleep(4)
        self.assertEqual(len(self.app.server_pids()), 1)
        self.assertNotIn("server restarts", self.app.log())

    def test_one_that_ends_soon_after_its_start_twice_gets_the_could_not_start_box(self):
        self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0", "STANDIN_EXIT_MS": "2500",
                                            "STANDIN_EXIT_CODE": "1",
                                            "STANDIN_STDERR": "Error: port config broken"})
        icon, text = self.app.box(timeout_ms=30000)
        self.assertEqual(icon, "error")
        self.assertTrue(text.startswith(
            "Velmo Books could not start.\n\nError: port config broken\n\n"), text)
        self.assertEqual(len(self.app.server_pids()), 2, self.app.log())
        self.assertIn("server not restarted: it ended within 5 s of its start twice in a row",
                      self.app.log())
        time.sleep(4)
        self.assertEqual(len(self.app.server_pids()), 2)
