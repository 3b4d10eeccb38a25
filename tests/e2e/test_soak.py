"""Soak: many start and stop cycles, and a burst of clicks, leave nothing behind.

VELMO_SOAK_CYCLES, VELMO_SOAK_CLICKS and VELMO_SOAK_BURSTS set the amounts (CI
runs a short soak; a long one is e.g. VELMO_SOAK_CYCLES=500 VELMO_SOAK_CLICKS=200).
The launcher's commit is printed after each burst of clicks.
"""

import os
import re
import shutil
import time

import winehost
from install import BUILD, STANDIN, InstallTest, running, wait_port

CYCLES = int(os.environ.get("VELMO_SOAK_CYCLES", "6"))
CLICKS = int(os.environ.get("VELMO_SOAK_CLICKS", "10"))
BURSTS = int(os.environ.get("VELMO_SOAK_BURSTS", "3"))
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\n]+$")


def stat(app, pid):
    rc, out, _ = app.wine_run(os.path.join(BUILD, "procstat.exe"), str(pid))
    return dict(word.split("=", 1) for word in out.split()) if rc == 0 else {}


class Soak(InstallTest):
    def wine_run(self, exe, *args):
        r = self.app.wine.run(exe, *args, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def gone(self, pid):
        return winehost.wait_until(
            lambda: self.app.driver("alive", str(pid))[0] != 0 and not running(self.app, "node.exe")
            and not winehost.port_open(), 30)

    def clicks(self, n):
        for click in range(n):
            self.app.menu(1 if click % 2 == 0 else 3)
        # Every backup confirms itself in a box; close them all.
        boxes = 0
        while self.app.box(timeout_ms=5000) is not None:
            boxes += 1
        self.assertEqual(boxes, n // 2)

    def test_start_and_stop_cycles(self):
        ways = ["menu", "stop", "endsession"]
        seconds = {way: [] for way in ways}
        sizes = []  # the launcher's figures once up, in the first and the last cycle
        began = time.monotonic()
        for cycle in range(CYCLES):
            way = ways[cycle % len(ways)]
            with self.subTest(cycle=cycle, way=way):
                t = time.monotonic()
                pid = self.app.spawn("--background", env={"STANDIN_LISTEN_MS": "0"})
                self.assertTrue(self.app.wait_tray())
                self.assertTrue(wait_port(True))
                if cycle in (0, CYCLES - 1):
                    sizes.append((cycle, stat(self, pid)))
                if way == "menu":
                    self.app.menu(-1)  # Stop and exit, the last item
                elif way == "stop":
                    r = self.app.run("--stop", timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                else:
                    self.app.driver("endsession")
                    self.app.driver("kill", str(pid))  # the system ends it after the session
                self.assertTrue(self.gone(pid), f"cycle {cycle} left something running")
                seconds[way].append(time.monotonic() - t)
        print(f"\nsoak: {CYCLES} cycles in {time.monotonic() - began:.0f} s", flush=True)
        for way, took in seconds.items():
            if took:
                took.sort()
                print(f"soak: {way}: {len(took)} cycles, median {took[len(took) // 2]:.2f} s, "
                      f"slowest {took[-1]:.2f} s")
        for cycle, figures in sizes:
            print(f"soak: launcher in cycle {cycle}: {' '.join(f'{k}={v}' for k, v in figures.items())}")
        lines = self.app.log().splitlines()
        self.assertEqual([l for l in lines if not LINE.match(l)], [], "torn log lines")
        self.assertEqual(self.app.log().count("launcher stopped\n"), CYCLES)
        self.assertEqual(self.app.log().count("launcher 10.86 started (--background)\n"), CYCLES)

    def test_burst_of_open_and_backup_clicks_returns_to_idle(self):
        env = self.app.browser_env()
        env["STANDIN_LISTEN_MS"] = "0"
        # Explorer is a recording stand-in found first on the PATH.
        shutil.copy(STANDIN, os.path.join(self.app.records, "explorer.exe"))
        env["PATH"] = self.app.wine.winpath(self.app.records) + ";C:\\windows\\system32;C:\\windows"
        os.makedirs(self.app.data, exist_ok=True)
        with open(os.path.join(self.app.data, "app.db"), "wb") as f:
            f.write(b"SQLite format 3\0" + bytes(4096))
        pid = self.app.spawn(env=env)
        self.assertTrue(winehost.wait_until(lambda: self.app.started("msedge.exe"), 30))
        # A first burst warms up what the system makes once per process (the
        # boxes' resources, the shell's keys); the idle level is taken after it,
        # so a second, larger burst shows anything that grows per click.
        self.clicks(4)
        time.sleep(2)
        idle = stat(self, pid)
        self.assertTrue(idle, "procstat failed")
        print(f"\nsoak: {CLICKS} clicks a burst; launcher idle before: "
              f"{' '.join(f'{k}={v}' for k, v in idle.items())}", flush=True)

        # Under Wine the listed handles move by one or two on their own after a
        # burst; a leak per click would show as many more.
        def back_to_idle():
            now = stat(self, pid)
            return (int(now["threads"]) <= int(idle["threads"])
                    and int(now["handles_listed"]) <= int(idle["handles_listed"]) + 2)
        # Three bursts, with the commit after each, as figures. Under Wine each
        # thread that shows a box opens its own X connection, in a malloc arena
        # of its own on the Linux side, and an arena is kept for the next
        # thread: the first burst leaves one per box that was open at once
        # (Linux's smaps shows them), and the next bursts reuse them.
        windows = 1 + 2
        for burst in range(1, BURSTS + 1):
            self.clicks(CLICKS)
            windows += (CLICKS + 1) // 2
            winehost.wait_until(lambda: len(self.app.started("msedge.exe")) >= windows, 30)
            self.assertEqual(len(self.app.started("msedge.exe")), windows)
            self.assertEqual(len(self.app.server_pids()), 1)
            self.assertTrue(winehost.wait_until(back_to_idle, 30, step=1),
                            f"idle {idle}, now {stat(self, pid)}")
            after = stat(self, pid)
            print(f"soak: launcher idle after burst {burst}: commit={after['pagefile']} "
                  f"{' '.join(f'{k}={v}' for k, v in after.items())}", flush=True)
        self.app.menu(-1)  # Stop and exit, the last item
        self.assertTrue(self.gone(pid))
        lines = self.app.log().splitlines()
        self.assertEqual([l for l in lines if not LINE.match(l)], [], "torn log lines")
