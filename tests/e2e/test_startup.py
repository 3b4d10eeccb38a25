"""Start-up of the real executable: single instance, start line, modes."""

import time

from install import InstallTest, elapsed


class Startup(InstallTest):
    def test_second_start_hands_over_and_exits_at_once(self):
        self.app.start("--background", env={"STANDIN_LISTEN_MS": "0"})
        self.assertTrue(self.app.wait_tray())
        self.assertTrue(self.app.wait_log("server started pid"))

        for args in ((), ("--BackGround",)):
            t = time.monotonic()
            r = self.app.run(*args, timeout=30)
            self.assertEqual(r.returncode, 0, args)
            self.assertLess(elapsed(t), 10, args)
        time.sleep(1)
        # Neither wrote anything; the primary's server kept running.
        lines = self.app.log_lines()
        self.assertEqual([l for l in lines if l.startswith("launcher")],
                         ["launcher 10.86 started (--background)"])
        self.assertEqual(len([l for l in lines if l.startswith("server started")]), 1)

    def test_start_line_names_an_unrecognised_argument(self):
        self.app.start("--foo", "--stop")
        self.assertTrue(self.app.wait_log("launcher 10.86 started (--foo)\n"))
        self.assertTrue(self.app.wait_tray())

    def test_line_breaks_in_the_argument_stay_inside_the_start_line(self):
        self.app.start("--Foo\r\n2026-01-01 00:00:00 launcher stopped",
                       env={"STANDIN_LISTEN_MS": "0"})
        self.assertTrue(self.app.wait_log("server started pid"))
        self.assertEqual(self.app.log_lines()[0], "launcher 10.86 started "
                         "(--foo\\r\\n2026-01-01 00:00:00 launcher stopped)")
        self.assertFalse([line for line in self.app.log().split("\n") if line.startswith("2026-01-01")],
                         "a forged record")

    def test_stop_mode_ends_the_primary_and_exits_zero(self):
        self.app.start("--background")
        self.assertTrue(self.app.wait_tray())
        r = self.app.run("--Stop", "ignored", timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.assertEqual(self.app.log().count("quit requested by another program"), 1)

    def test_backup_with_no_books_shows_the_information_box(self):
        p = self.app.start("--backup")
        box = self.app.box()
        self.assertEqual(box, ("information", "No books found in " + self.app.win("data") +
                               ". Nothing to back up."))
        self.assertEqual(p.wait(timeout=30), 0)
        self.assertEqual(self.app.log(), "")
