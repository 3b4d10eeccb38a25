"""Server supervision with the real executable: the child's start, its end,
the job, a port held by another program, a missing runtime, the real runtime."""

import urllib.request

import winehost
from install import Install, InstallTest, Listener, take_other_ports, wait_port


def name_of(entry):
    return entry.split("=", 1)[0] if not entry.startswith("=") else "=" + entry[1:].split("=", 1)[0]


class ServerStart(InstallTest):
    def test_child_gets_the_launchers_settings_and_a_sorted_block(self):
        env = {"STANDIN_RECORD_DIR": self.app.wine.winpath(self.app.records),
               "STANDIN_LISTEN_MS": "0", "Node_Options": "--inspect", "port": "80",
               "data_dir": "D:\\elsewhere", "HoSt": "0.0.0.0", "VELMO_EXTRA": "kept"}
        self.app.spawn("--background", env=env)
        self.assertTrue(winehost.wait_until(lambda: self.app.started("node.exe"), 30))
        rec = self.app.started("node.exe")[0]
        block = rec["env"]
        names = [name_of(e).upper() for e in block]
        self.assertNotIn("NODE_OPTIONS", names)
        for want in ("PORT=3001", "HOST=127.0.0.1", "DATA_DIR=" + self.app.win("data"),
                     "VELMO_LAUNCHER=10.86", "VELMO_EXTRA=kept"):
            self.assertIn(want, block)
        self.assertEqual(len(names), len(set(names)), "one entry per name")
        # Wine appends its own entries to every child's block; ours come sorted before them.
        ours = [n for n in names if not n.startswith("WINE") and n not in ("SYSTEMDRIVE",
                                                                             "SYSTEMROOT")]
        self.assertEqual(ours, sorted(ours))
        self.assertEqual(rec["cwd"].rstrip("\\"), self.app.win())
        self.assertEqual(rec["cmdline"],
                         f'{self.quoted(self.app.win("runtime", "node.exe"))} '
                         f'{self.quoted(self.app.win("run.js"))}')

    @staticmethod
    def quoted(path):
        return f'"{path}"' if " " in path else path

    def test_exit_codes_give_the_three_log_texts(self):
        cases = [("0", "server ended: <nil>"), ("3", "server ended: exit status 3"),
                 ("0xC0000005", "server ended: exit status 0xc0000005")]
        for code, line in cases:
            with self.subTest(code=code):
                self.app.spawn("--background", env={"STANDIN_EXIT_CODE": code,
                                                    "STANDIN_EXIT_MS": "200"})
                self.assertTrue(self.app.wait_log(line + "\n"), self.app.log())
                box = self.app.box()
                self.assertEqual(box[0], "error")  # it never answered: a failed start
                self.assertEqual(self.app.run("--stop", timeout=60).returncode, 0)
                self.assertTrue(self.app.driver("wait-no-tray", "--timeout-ms", "20000")[0] == 0)

    def test_ending_the_launcher_abruptly_kills_the_server(self):
        pid = self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
        self.assertTrue(wait_port(True))
        self.assertTrue(self.app.wait_log("server started pid"))
        server = self.app.server_pids()[0]
        self.assertEqual(self.app.driver("kill", str(pid))[0], 0)
        self.assertTrue(wait_port(False, 10))
        self.assertTrue(winehost.wait_until(
            lambda: self.app.driver("alive", str(server))[0] != 0, 10))

    def test_install_folder_with_spaces_and_non_ascii_letters(self):
        app = Install(folder="Velmo Bøøks Ünïcødé 日本 and a rather long folder name " + "x" * 60)
        self.addCleanup(app.close)
        app.spawn("--background", env={"STANDIN_LISTEN_MS": "0",
                                        "STANDIN_RECORD_DIR": app.wine.winpath(app.records)})
        self.assertTrue(wait_port(True))
        self.assertTrue(winehost.wait_until(lambda: app.started("node.exe"), 30))
        rec = app.started("node.exe")[0]
        self.assertEqual(rec["cmdline"], f'"{app.win("runtime", "node.exe")}" "{app.win("run.js")}"')
        self.assertIn("DATA_DIR=" + app.win("data"), rec["env"])
        self.assertIn("launcher 10.86 started (--background)", app.log_lines())
        self.assertEqual(app.run("--stop", timeout=60).returncode, 0)
        self.assertFalse(winehost.port_open())

    def test_missing_runtime_names_its_full_path(self):
        app = Install(runtime=None)
        self.addCleanup(app.close)
        app.spawn("--background")
        box = app.box()
        self.assertEqual(box, ("error", "Velmo Books could not start:\n\nthe program engine is "
                               f"missing ({app.win('runtime', 'node.exe')}). Please run the "
                               "setup again"))
        self.assertEqual(app.tooltip(), "Velmo Books - not running")


class ForeignListener(InstallTest):
    def test_a_program_holding_the_port_is_left_alone(self):
        self.addCleanup(Listener("127.0.0.1").close)
        take_other_ports(self)  # none to move to

        env = self.app.browser_env()
        env["STANDIN_LISTEN_MS"] = "0"
        self.app.spawn(env=env)
        # The port answers at once, not for this install's server: nothing is
        # started or opened, and a box says why.
        box = self.app.box()
        self.assertEqual(box[0] if box else None, "error")
        self.assertTrue(box[1].startswith("Velmo Books did not start, for your safety."), box[1])
        self.assertEqual(self.app.started("msedge.exe"), [])
        self.assertEqual(self.app.server_pids(), [])
        # The box says why; the icon no longer says that it starts.
        self.assertTrue(winehost.wait_until(
            lambda: self.app.tooltip() == "Velmo Books - not running", 10), self.app.tooltip())

        self.app.menu(-1)  # Stop and exit, the last item
        # Nothing here can close that port: the exit handler does not wait for it.
        self.assertTrue(self.app.wait_log("launcher stopped\n", timeout=8))
        self.assertTrue(winehost.port_open(), "the other program still listens")
        self.assertTrue(self.app.no_box(500))


class RealRuntime(InstallTest):
    runtime = "node"

    def test_serves_the_books_and_stop_leaves_no_runtime_behind(self):
        self.app.spawn("--background")
        self.assertTrue(wait_port(True, 60), self.app.read("data", "server-errors.log"))
        status, page = winehost.books(self.app.data)
        self.assertEqual(status, 200, page)
        self.assertIn("Velmo Books", page)
        self.assertTrue(self.app.wait_log("server started pid"))
        node = self.app.server_pids()[0]
        self.app.menu(-1)  # Stop and exit, the last item
        self.assertTrue(self.app.wait_log("launcher stopped\n", timeout=30))
        self.assertFalse(winehost.port_open())
        self.assertNotEqual(self.app.driver("alive", str(node))[0], 0)
        self.assertTrue(self.app.no_box(500))
