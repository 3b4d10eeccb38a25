"""The tray menu, the program window and stopping, worked as a user does."""

import os

import pointer
import winehost
from install import REPO, InstallTest, default_browser_urls, wait_port

LISTEN = {"STANDIN_LISTEN_MS": "300"}


class TrayMenu(InstallTest):
    def start(self, *args, edge=True, extra=None):
        env = self.app.browser_env(edge=edge)
        env.update(LISTEN)
        env.update(extra or {})
        self.pid = self.app.spawn(*args, env=env)
        self.assertTrue(self.app.wait_tray(), self.app.log())

    def wait_tooltip(self, text):
        return winehost.wait_until(lambda: self.app.tooltip() == text, 10, step=0.3)

    def test_normal_start_opens_an_edge_app_window_and_stop_and_exit_ends_all(self):
        self.start()
        self.assertTrue(winehost.wait_until(lambda: self.app.started("msedge.exe"), 30))
        edge = self.app.started("msedge.exe")[0]
        key = winehost.access_key(self.app.data)
        self.assertRegex(edge["cmdline"],
                         rf'msedge\.exe"? --app=http://localhost:3001/\?key={key} --no-first-run$')
        self.assertTrue(self.wait_tooltip("Velmo Books - running at http://localhost:3001"))

        self.app.menu(-1)  # Stop and exit, the last item
        rc, _, _ = self.app.driver("wait-no-tray", "--timeout-ms", "20000")
        self.assertEqual(rc, 0)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.assertTrue(wait_port(False, 10))
        self.assertTrue(self.app.no_box(1500))
        server = self.app.server_pids()[0]
        self.assertNotEqual(self.app.driver("alive", str(server))[0], 0, "server still alive")
        self.assertNotEqual(self.app.driver("alive", str(self.pid))[0], 0, "launcher still alive")

    def test_without_a_browser_the_default_browser_gets_the_address(self):
        before = len(default_browser_urls())
        self.start(edge=False)
        self.assertTrue(winehost.wait_until(lambda: len(default_browser_urls()) > before, 30))
        self.assertTrue(default_browser_urls()[-1].startswith("http://localhost:3001"))
        self.app.menu(2)  # Open in web browser
        self.assertTrue(winehost.wait_until(lambda: len(default_browser_urls()) > before + 1, 30))

    def test_second_plain_start_opens_a_second_window_in_the_primary(self):
        self.start()
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 1, 30))
        self.assertEqual(self.app.run(timeout=30).returncode, 0)
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 2, 30))
        self.assertEqual(len(self.app.server_pids()), 1)
        self.app.menu(1)  # Open Velmo Books
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 3, 30))

    def test_stop_request_ends_launcher_and_server_then_returns(self):
        self.start("--background")
        self.assertTrue(wait_port(True))
        r = self.app.run("--stop", timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(winehost.port_open())
        self.assertIn("quit requested by another program", self.app.log_lines())
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.assertEqual(self.app.started("msedge.exe"), [], "--background opens no window")
        rc, _, _ = self.app.driver("wait-no-tray", "--timeout-ms", "20000")
        self.assertEqual(rc, 0)

    def test_server_killed_from_outside_is_started_again_with_fresh_output_files(self):
        self.start("--background", extra={"STANDIN_STDERR": "Error: disk I/O error|    at run.js:42"})
        # Once the launcher has seen it answer: before that its end is a failed start.
        self.assertTrue(self.wait_tooltip("Velmo Books - running at http://localhost:3001"))
        self.assertTrue(self.app.wait_log("server started pid"))
        first = self.app.server_pids()[0]
        self.app.driver("kill", str(first))
        self.assertTrue(self.app.wait_log(
            "server restarts in 2 s after an unexpected end: exit status 1; its last line:     "
            "at run.js:42\n", 15), self.app.log())
        with open(os.path.join(self.app.data, "server-errors.log"), "a") as f:
            f.write("left over from the old server\n")
        self.assertTrue(winehost.wait_until(lambda: len(self.app.server_pids()) == 2, 15))
        self.assertTrue(self.app.wait_log(
            "the server answers again after a restart (told in a balloon)\n", 15))
        self.assertTrue(wait_port(True))
        self.assertNotIn("left over", self.app.read("data", "server-errors.log"))
        self.assertTrue(self.wait_tooltip("Velmo Books - running at http://localhost:3001"))
        self.assertTrue(self.app.no_box(500), "a mended fault needs no box")

    def test_a_menu_left_open_does_not_stop_the_launcher_from_answering(self):
        # A person opens the menu on the icon and walks away from it.
        self.start("--background", extra={"STANDIN_STDERR": "Error: disk I/O error"})
        self.assertTrue(wait_port(True))
        self.app.open_menu_by_hand()

        self.assertEqual(self.app.run(timeout=30).returncode, 0)
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 1, 15),
                        "a second start opens a window")
        self.assertEqual(self.app.driver("menu-shown")[0], 0, "the menu is still open")

        # The server's end is mended under the open menu: started again, without a box.
        self.app.driver("kill", str(self.app.server_pids()[0]))
        self.assertTrue(winehost.wait_until(lambda: len(self.app.server_pids()) == 2, 15))
        self.assertTrue(self.app.wait_log(
            "the server answers again after a restart (told in a balloon)\n", 15))
        self.assertTrue(self.app.no_box(500))
        self.assertEqual(self.app.driver("menu-shown")[0], 0, "the menu is still open")

        # Closed with a click elsewhere, the menu works as before: its first item opens
        # the program on the server started again.
        pointer.click(self.app.wine, 640, 400)
        self.assertEqual(self.app.driver("menu-gone", "--timeout-ms", "5000")[0], 0)
        self.app.open_menu_by_hand()
        pointer.keys(self.app.wine, "Down", "Return")
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 2, 30))
        self.assertEqual(len(self.app.server_pids()), 2)

        self.app.open_menu_by_hand()
        self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
        self.assertIn("quit requested by another program", self.app.log_lines())
        self.assertIn("launcher stopped", self.app.log_lines())
        self.assertFalse(winehost.port_open())
        self.assertEqual(self.app.driver("wait-no-tray", "--timeout-ms", "20000")[0], 0)
        self.assertNotEqual(self.app.driver("alive", str(self.pid))[0], 0, "launcher still alive")

    def test_a_box_left_unanswered_does_not_stop_the_launcher_from_answering(self):
        # The server dies; its warning box waits for a person who is not there.
        self.start("--background", extra={"STANDIN_EXIT_CODE": "3", "STANDIN_EXIT_MS": "500"})
        self.assertTrue(self.app.wait_log("server ended: exit status 3"))
        self.assertFalse(self.app.no_box(10000), "the warning box shows")
        self.assertEqual(self.app.run(timeout=30).returncode, 0)
        self.assertTrue(winehost.wait_until(lambda: len(self.app.server_pids()) == 2, 15),
                        "a second start starts the server again")
        self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
        self.assertTrue(self.app.wait_log("launcher stopped\n"))
        self.assertEqual(self.app.driver("wait-no-tray", "--timeout-ms", "20000")[0], 0)
        self.assertTrue(winehost.wait_until(
            lambda: self.app.driver("alive", str(self.pid))[0] != 0, 10), "launcher still alive")

    def test_screenshot_of_the_icon_and_the_open_menu(self):
        # What a person sees after a right click on the icon: the notification area
        # with the icon, and the menu beside it.
        self.start("--background")
        self.assertTrue(wait_port(True))
        self.assertTrue(self.wait_tooltip("Velmo Books - running at http://localhost:3001"))
        artifacts = os.path.join(REPO, "build", "artifacts")
        os.makedirs(artifacts, exist_ok=True)
        bmp = os.path.join(artifacts, "tray-menu.bmp")
        # Clicked near its right edge, the menu opening at the pointer leaves the icon in view.
        icon_x, icon_y = pointer.click_icon(self.app.wine, dx=6)
        rc, out, err = self.app.driver("screenshot-menu", self.app.wine.winpath(bmp))
        self.assertEqual(rc, 0, out + err)
        menu = [int(v) for v in out.split("menu=")[1].split(",")]
        pointer.click(self.app.wine, 640, 400)  # closes the menu as a person does
        self.assertEqual(self.app.driver("menu-gone", "--timeout-ms", "5000")[0], 0)
        try:
            from PIL import Image
        except ImportError:
            return
        screen = Image.open(os.path.join(artifacts, "tray-menu-screen.bmp"))
        self.assertEqual(screen.size, (1280, 800))
        # The icon and the menu, with a margin of the desktop around them.
        left = max(0, min(icon_x - 24, menu[0]) - 16)
        top = max(0, min(icon_y - 24, menu[1]) - 16)
        right = min(screen.size[0], max(icon_x + 24, menu[2]) + 16)
        bottom = min(screen.size[1], max(icon_y + 24, menu[3]) + 16)
        screen.crop((left, top, right, bottom)).save(os.path.join(artifacts, "tray-menu.png"))
        Image.open(bmp).save(os.path.join(artifacts, "tray-menu-only.png"))
