"""Another program listening on [::1]:3001, where Windows and browsers look
first for localhost:3001, while the launcher's server runs on 127.0.0.1."""

import winehost
from install import InstallTest, Listener, default_browser_urls, wait_port

REFUSAL = (
    "Velmo Books did not open the program window, for your safety.\n\nAnother program is using "
    "port 3001 on this computer. It could see everything the window shows and everything you "
    "type into it.\n\nClose that program, or ask your administrator to, and then try again. "
    "Your books are not affected.")
LOGGED = "program window not opened: another program listens on [::1]:3001"


class Impostor(InstallTest):
    def test_nothing_opens_while_another_program_listens_on_ipv6_loopback(self):
        impostor = Listener("::1")
        self.addCleanup(impostor.close)
        env = self.app.browser_env()
        env["STANDIN_LISTEN_MS"] = "0"
        urls = len(default_browser_urls())
        self.app.spawn(env=env)  # a plain start opens the window once the server answers
        self.assertTrue(wait_port(True))
        for name, action in [("start", None), ("Open", lambda: self.app.menu(1)),
                             ("Open in web browser", lambda: self.app.menu(2)),
                             ("a second start", lambda: self.app.run(timeout=30))]:
            with self.subTest(name):
                if action:
                    action()
                self.assertEqual(self.app.box(), ("error", REFUSAL))
        self.assertEqual(self.app.started("msedge.exe"), [])
        self.assertEqual(len(default_browser_urls()), urls)
        self.assertEqual(self.app.log_lines().count(LOGGED), 4)
        self.assertEqual(len(self.app.server_pids()), 1, "the server itself runs on")

        # With nothing on [::1] everything opens as before.
        impostor.close()
        self.app.menu(1)
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 1, 30))
        self.app.menu(2)
        self.assertTrue(winehost.wait_until(lambda: len(default_browser_urls()) == urls + 1, 30))
        self.assertTrue(default_browser_urls()[-1].startswith("http://localhost:3001"))
        self.assertEqual(self.app.run(timeout=30).returncode, 0)
        self.assertTrue(winehost.wait_until(lambda: len(self.app.started("msedge.exe")) == 2, 30))
        self.assertTrue(self.app.no_box(1000))
        self.assertEqual(self.app.log_lines().count(LOGGED), 4)
