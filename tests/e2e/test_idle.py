"""What the idle launcher of the release build has loaded: none of the DLLs
that only an update, a problem report or a listener that answers needs, until
one of those actions runs (procstat lists the process's modules).

Wine's own ws2_32.dll imports iphlpapi.dll, so under Wine that one is loaded
by the relay's socket anyway: the import check of tests/resources shows that
the launcher itself does not import it.
"""

import os
import shutil

import pointer
import winehost
from install import BUILD, STANDIN, InstallTest
from test_checked_backups import CheckedBackupTest

PROCSTAT = os.path.join(BUILD, "procstat.exe")
LATE = ["winhttp.dll", "wintrust.dll", "crypt32.dll", "bcrypt.dll"]


class IdleModules(InstallTest):
    def modules(self, pid):
        r = self.app.wine.run(PROCSTAT, "modules", str(pid), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        names = set(r.stdout.decode(errors="replace").replace("\r", "").split("\n"))
        self.assertIn("velmo books.exe", names)
        return names

    def loaded(self, pid):
        return [dll for dll in LATE if dll in self.modules(pid)]

    def test_late_dlls_load_only_when_a_report_needs_them(self):
        # Explorer, which shows the saved report, is a recording stand-in.
        shutil.copy(STANDIN, os.path.join(self.app.records, "explorer.exe"))
        records = self.app.wine.winpath(self.app.records)
        env = {"STANDIN_LISTEN_MS": "0", "STANDIN_RECORD_DIR": records,
               "PATH": records + ";C:\\windows\\system32;C:\\windows"}
        pid = self.app.spawn("--background", env=env)
        self.assertTrue(self.app.wait_tray())
        self.assertTrue(winehost.wait_until(
            lambda: (self.app.tooltip() or "").startswith("Velmo Books - running"), 60),
            self.app.log())
        self.assertEqual(self.loaded(pid), [], "loaded at the start")
        # A person opens the menu, leaves it open a while, and closes it again.
        pointer.click_icon(self.app.wine)
        self.assertEqual(self.app.driver("menu-shown", "--timeout-ms", "10000")[0], 0)
        self.assertEqual(self.loaded(pid), [], "loaded with the menu open")
        pointer.click(self.app.wine, 640, 400)
        self.assertEqual(self.app.driver("menu-gone", "--timeout-ms", "10000")[0], 0)
        self.assertEqual(self.loaded(pid), [], "loaded at idle")

        # The report tells whether Windows accepts the launcher's signature: the
        # signature DLLs come now, and the report is whole. A build without a
        # feed still has no use for WinHTTP.
        self.app.menu(-2)  # "Save a problem report", just above "Stop and exit"
        box = self.app.box(timeout_ms=30000)
        self.assertIsNotNone(box)
        self.assertEqual(box[0], "information", box)
        self.assertIn("Problem report saved:", box[1])
        path = self.app.wine.unixpath(box[1].split("\n")[1])
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        self.assertTrue(os.path.isfile(path), path)
        now = self.modules(pid)
        self.assertIn("wintrust.dll", now)
        self.assertIn("crypt32.dll", now)
        self.assertNotIn("winhttp.dll", now)
        self.app.menu(-1)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))


class TimerWhileAPersonWorks(CheckedBackupTest):
    def test_the_automatic_backup_comes_beside_an_open_menu_and_box_and_a_second_start(self):
        # The timer that the automatic backups share with the update checks
        # fires while a person has a box unanswered and the menu open; a second
        # start and a stop request are served all the same.
        app, _, _ = self.launcher(rows=3)
        env = app.browser_env()
        self.start_primary(app, "--background", env=env)
        self.assertTrue(winehost.wait_until(winehost.port_open, 60), app.log())
        app.menu(3)  # "Back up now": its box stays unanswered
        self.assertIsNotNone(app.box_rect(timeout_ms=30000), app.log())
        pointer.click_icon(app.wine)
        self.assertEqual(app.driver("menu-shown", "--timeout-ms", "10000")[0], 0)
        self.wait_log(app, "automatic backup saved: ")
        self.assertEqual(app.driver("menu-shown")[0], 0, "the menu is still open")
        app.spawn(env=env)  # a second start hands over: the program window opens
        self.assertTrue(winehost.wait_until(lambda: app.started("msedge.exe"), 30), app.log())
        r = app.run("--stop", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertTrue(app.wait_log("launcher stopped\n"), app.log())
