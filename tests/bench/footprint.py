#!/usr/bin/env -S /usr/bin/python3
"""Footprint and speed of the launcher beside a minimal tray program (the
"floor", tests/tools/tray_floor.cpp), both measured in one run under one Wine
session, printed as one table with a ratio column. A benchmark, not a test:
it states the targets and asserts nothing.

usage: tests/bench/footprint.py [--idle-seconds N] [--starts N] [--readiness-starts N]
                               [--port-wait SECONDS]

What each figure is:
- executable size: the file's bytes.
- private bytes, working set, threads, handles: read inside Wine by
  tests/tools/procstat.cpp at the end of the idle period: PrivateUsage (or,
  as Wine 8 leaves it 0, PagefileUsage, the same commit charge on Windows),
  WorkingSetSize, Toolhelp32 threads, GetProcessHandleCount (or, as Wine 8
  leaves it 0, the process's entries in the system handle list). Wine derives
  the memory figures from the Linux process, so Wine's own share is in both
  columns.
- idle CPU: the user + kernel time delta over the idle period, from
  SystemProcessInformation inside Wine (GetProcessTimes on another process
  returns the caller's own times under Wine 8), checked against the Linux
  utime + stime of the Wine process. The launcher runs with --background and
  the stand-in server listening.
- idle wake-ups: the delta of voluntary + nonvoluntary context switches summed
  over every Linux thread (/proc/<pid>/task/*/status) of the Wine process that
  runs the program, over the same period. Both programs idle at the same time.
- start to icon: from just before CreateProcess (inside Wine) until a top-level
  window of the program's tray class, owned by the new process, holds the
  caption that follows the icon's NIM_ADD: the launcher's caption mirrors its
  tooltip ("Velmo Books - starting..." or later), the floor sets
  "tray floor - shown" right after NIM_ADD. The median and the fastest of
  --starts starts, launcher and floor in turn (the fastest is the least
  disturbed by other load on the machine).
- modules and handles at idle: procstat's lists of each program's loaded modules
  and of its handles by kind (Wine names some of them), printed after the table.
- readiness: readiness_bench.exe (listen -> ensureServer returned); launcher only.
- --stop: from starting "Velmo Books.exe --stop" until the running launcher
  (server up) has exited. The median of --starts stops; launcher only.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import pointer  # noqa: E402
import winehost  # noqa: E402
from install import BUILD, EXE, Install  # noqa: E402

PROCSTAT = os.path.join(BUILD, "procstat.exe")
FLOOR = os.path.join(BUILD, "tray_floor.exe")
READINESS = os.path.join(BUILD, "readiness_bench.exe")
LAUNCHER_CLASS, LAUNCHER_READY = "VelmoBooksTray", "Velmo Books - "
FLOOR_CLASS, FLOOR_READY = "VelmoTrayFloor", "tray floor - shown"
RUNNING = "Velmo Books - running at"
PORT = 3001
SETTLE_S = 25  # after start-up, before the idle period: the server's start, and the first
# look for a due automatic backup (15 s after the server answers), are over


def cpu_ticks():
    """(steal, total) ticks of all CPUs from /proc/stat: a virtual machine's host
    that takes CPU time away slows every start figure."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields[7], sum(fields[:8])


def note(text):
    print(text, file=sys.stderr, flush=True)


# --- the shared port --------------------------------------------------------------

def port_taken():
    out = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
    return any(re.search(rf":{PORT}\s", line) for line in out.splitlines()) or winehost.port_open()


def wait_port_free(limit_s):
    """Other runs on this machine share 127.0.0.1:3001: wait for our turn."""
    if not port_taken():
        return
    note(f"port {PORT} is taken by another run; waiting up to {limit_s} s")
    if not winehost.wait_until(lambda: not port_taken(), limit_s, step=2):
        raise SystemExit(f"port {PORT} stayed taken for {limit_s} s; try again later")


# --- running in the session -----------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.app = Install(runtime="standin")
        self.wine = self.app.wine
        self.env = {"STANDIN_LISTEN_MS": "0"}

    def procstat(self, *args, env=None, timeout=120):
        # Output to a file: a program started from it keeps Wine's pipes open.
        out = os.path.join(self.app.root, "procstat-out.txt")
        with open(out, "wb") as f:
            subprocess.run(["wine", PROCSTAT, *args], env=self.wine._env(env), cwd=self.app.root,
                           stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL,
                           timeout=timeout, check=False)
        with open(out) as f:
            return dict(w.split("=", 1) for w in f.read().split() if "=" in w)

    def procstat_lines(self, *args):
        """procstat's output as lines (the modules or handles of a process)."""
        out = os.path.join(self.app.root, "procstat-lines.txt")
        with open(out, "wb") as f:
            subprocess.run(["wine", PROCSTAT, *args], env=self.wine._env(None), cwd=self.app.root,
                           stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.DEVNULL,
                           timeout=120, check=False)
        with open(out, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f if line.strip()]

    def launch(self, exe, cls, ready, *args):
        r = self.procstat("launch", cls, ready, "60000", exe, *args, env=self.env)
        if float(r.get("ms", -1)) < 0:
            raise SystemExit(f"{os.path.basename(exe)} showed no icon: {r}")
        return int(r["pid"]), float(r["ms"])

    def wait_running(self):
        return winehost.wait_until(lambda: (self.app.tooltip() or "").startswith(RUNNING), 60,
                                   step=0.2)

    def start_launcher(self):
        """Starts the launcher until it runs its own server: another run on this
        machine may take the port between our look and the server's start, and
        then the launcher never reports its own server running."""
        for attempt in range(5):
            wait_port_free(self.args.port_wait)
            pid, ms = self.launch(self.app.exe, LAUNCHER_CLASS, LAUNCHER_READY, "--background")
            if self.wait_running():
                return pid, ms
            note(f"port {PORT} was taken during the start; again")
            self.stop_launcher(pid)
        raise SystemExit(f"the launcher did not report its server running: {self.app.log()}")

    def stop_launcher(self, pid):
        r = self.procstat("stop", str(pid), "60000", self.app.exe, "--stop")
        if float(r.get("exit_ms", -1)) < 0:
            raise SystemExit(f"the launcher did not stop: {r}")
        winehost.wait_until(lambda: not winehost.port_open(), 15)
        return float(r["exit_ms"]), float(r["requester_ms"])

    def close_floor(self, pid):
        return float(self.procstat("close", str(pid), "30000").get("exit_ms", -1))

    def stat(self, pid):
        r = self.procstat(str(pid))
        if "private" not in r:
            raise SystemExit(f"procstat could not read process {pid}")
        return {k: int(v) for k, v in r.items()}

    # --- the Linux side ----------------------------------------------------------------
    def linux_pid(self, exe):
        """The Linux process that runs this exe in our prefix."""
        name = os.path.basename(exe)
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if name in cmd and f"WINEPREFIX={self.wine.prefix}".encode() in env:
                found.append(int(pid))
        if len(found) != 1:
            raise SystemExit(f"expected one Linux process for {name}, found {found}")
        return found[0]

    @staticmethod
    def linux_cpu_ms(lpid):
        """utime + stime of the whole Linux process, a check on the figure from inside Wine."""
        with open(f"/proc/{lpid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def switches(lpid):
        total = 0
        for tid in os.listdir(f"/proc/{lpid}/task"):
            try:
                with open(f"/proc/{lpid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except OSError:
                pass  # a thread that just ended
        return total

    # --- the phases -------------------------------------------------------------------------
    def starts_and_stops(self):
        """Alternate launcher and floor starts so that both meet the same load."""
        launcher, floor, stops, requesters, closes = [], [], [], [], []
        for i in range(self.args.starts):
            pid, ms = self.start_launcher()
            launcher.append(ms)
            time.sleep(1)
            exit_ms, req_ms = self.stop_launcher(pid)
            stops.append(exit_ms)
            requesters.append(req_ms)
            pid, ms = self.launch(FLOOR, FLOOR_CLASS, FLOOR_READY)
            floor.append(ms)
            closes.append(self.close_floor(pid))
        return launcher, floor, stops, requesters, closes

    def idle(self):
        lpid, _ = self.start_launcher()
        fpid, _ = self.launch(FLOOR, FLOOR_CLASS, FLOOR_READY)
        time.sleep(SETTLE_S)
        pids = {"launcher": lpid, "floor": fpid}
        linux = {"launcher": self.linux_pid(self.app.exe), "floor": self.linux_pid(FLOOR)}
        def sample():
            return {k: (self.stat(p), self.switches(linux[k]), self.linux_cpu_ms(linux[k]))
                    for k, p in pids.items()}
        before = sample()
        time.sleep(self.args.idle_seconds)
        after = sample()
        out = {}
        for k in pids:
            (s0, w0, c0), (s1, w1, c1) = before[k], after[k]
            cpu = (s1["spi_user100ns"] + s1["spi_kernel100ns"] - s0["spi_user100ns"] -
                   s0["spi_kernel100ns"]) / 1e4
            own = (s1["user100ns"] + s1["kernel100ns"] - s0["user100ns"] - s0["kernel100ns"]) / 1e4
            out[k] = dict(s1, cpu_ms=cpu, gpt_cpu_ms=own, linux_cpu_ms=c1 - c0, wakeups=w1 - w0,
                          switches_before=w0,
                          linux_threads=len(os.listdir(f"/proc/{linux[k]}/task")))
        for k, p in pids.items():
            out[k]["modules"] = self.procstat_lines("modules", str(p))
            out[k]["handle_list"] = self.procstat_lines("handles", str(p))
        self.close_floor(fpid)
        # A person opens the launcher's menu and leaves it open, then closes it.
        pointer.click_icon(self.wine)
        if self.app.driver("menu-shown", "--timeout-ms", "10000")[0] == 0:
            time.sleep(1)
            out["launcher"]["threads_menu"] = self.stat(lpid)["threads"]
            pointer.click(self.wine, 640, 400)
            self.app.driver("menu-gone", "--timeout-ms", "10000")
            time.sleep(1)
            out["launcher"]["threads_after_menu"] = self.stat(lpid)["threads"]
        self.stop_launcher(lpid)
        return out

    def readiness(self):
        """readiness_bench.exe on an install of its own; its output as printed.
        Run again when another run took the port meanwhile and it failed."""
        for attempt in range(3):
            wait_port_free(self.args.port_wait)
            bench = Install(runtime="standin")
            try:
                r = subprocess.run(["wine", READINESS, bench.win(), str(self.args.readiness_starts)],
                                   env=self.wine.env, cwd=bench.root, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=900)
            finally:
                bench.close()
            text = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            m = re.search(r"min (-?\d+) ms, median (-?\d+) ms, max (-?\d+) ms", text)
            if r.returncode == 0 and m and int(m.group(1)) >= 0:
                return text, m.groups()
            note(f"readiness_bench.exe failed (exit {r.returncode}); again")
        return text, None

    def close(self):
        self.app.close()


# --- the table -----------------------------------------------------------------------

def kib(n):
    return f"{n:,} B ({n / 1024:.1f} KiB)"


def mib(n):
    return f"{n / 1048576:.1f} MiB"


def ratio(a, b):
    if a is None or b is None:
        return "-"
    if b == 0:
        return "-" if a == 0 else "n/a (floor 0)"
    return f"{a / b:.2f}"


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    lines = []
    for n, r in enumerate(rows):
        lines.append("  ".join([r[0].ljust(widths[0])] + [c.rjust(w) for c, w in
                                                          zip(r[1:], widths[1:])]))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--starts", type=int, default=7, help="starts and stops to time")
    parser.add_argument("--readiness-starts", type=int, default=20)
    parser.add_argument("--port-wait", type=int, default=1800,
                        help="seconds to wait for port 3001 to be free")
    args = parser.parse_args()
    for path in (EXE, PROCSTAT, FLOOR, READINESS):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path}: build the windows preset (scripts/build.sh)")

    steal0, total0 = cpu_ticks()
    note("starting the Wine session...")
    bench = Bench(args)
    try:
        note(f"timing {args.starts} starts and stops...")
        l_start, f_start, stops, requesters, closes = bench.starts_and_stops()
        note(f"idling {args.idle_seconds} s...")
        idle = bench.idle()
        note(f"readiness_bench.exe, {args.readiness_starts} starts...")
        readiness_text, readiness = bench.readiness()
    finally:
        bench.close()

    steal1, total1 = cpu_ticks()
    steal = 100 * (steal1 - steal0) / max(1, total1 - total0)
    print("readiness_bench.exe output:")
    print(readiness_text.rstrip())
    print()
    L, F = idle["launcher"], idle["floor"]
    for d in (L, F):
        # Wine 8 leaves these two 0; Windows reports the same commit charge as
        # PagefileUsage, and the handle list holds every handle of the process.
        d["private_shown"] = d["private"] or d["pagefile"]
        d["handles_shown"] = d["handles"] or d["handles_listed"]
    star = lambda d, key: "" if d[key] else "*"
    ls, fs = os.path.getsize(EXE), os.path.getsize(FLOOR)
    med = statistics.median
    s = args.idle_seconds
    rows = [
        ("figure", "launcher", "floor", "ratio"),
        ("executable size", kib(ls), kib(fs), ratio(ls, fs)),
        ("private bytes, idle" + star(L, "private"), mib(L["private_shown"]),
         mib(F["private_shown"]), ratio(L["private_shown"], F["private_shown"])),
        ("working set, idle", mib(L["workingset"]), mib(F["workingset"]),
         ratio(L["workingset"], F["workingset"])),
        ("threads, idle", str(L["threads"]), str(F["threads"]), ratio(L["threads"], F["threads"])),
        ("threads, menu open / closed again", f"{L.get('threads_menu', '?')} / "
         f"{L.get('threads_after_menu', '?')}", "-", "-"),
        ("handles, idle" + star(L, "handles"), str(L["handles_shown"]), str(F["handles_shown"]),
         ratio(L["handles_shown"], F["handles_shown"])),
        (f"CPU time over {s} s idle*", f"{L['cpu_ms']:.0f} ms",
         f"{F['cpu_ms']:.0f} ms", ratio(L["cpu_ms"], F["cpu_ms"])),
        (f"CPU time over {s} s idle (Linux utime+stime)", f"{L['linux_cpu_ms']:.0f} ms",
         f"{F['linux_cpu_ms']:.0f} ms", ratio(L["linux_cpu_ms"], F["linux_cpu_ms"])),
        (f"wake-ups over {s} s idle", f"{L['wakeups']} ({L['wakeups'] / s:.2f}/s)",
         f"{F['wakeups']} ({F['wakeups'] / s:.2f}/s)", ratio(L["wakeups"], F["wakeups"])),
        (f"start to icon shown, median of {args.starts}", f"{med(l_start):.0f} ms",
         f"{med(f_start):.0f} ms", ratio(med(l_start), med(f_start))),
        (f"start to icon shown, fastest of {args.starts}", f"{min(l_start):.0f} ms",
         f"{min(f_start):.0f} ms", ratio(min(l_start), min(f_start))),
        (f"readiness added, median of {args.readiness_starts} (poll 300 ms)",
         f"{readiness[1]} ms" if readiness else "?", "-", "-"),
        ("readiness added, min / max", f"{readiness[0]} / {readiness[2]} ms" if readiness else "?",
         "-", "-"),
        (f"--stop request to exit, median of {args.starts}", f"{med(stops):.0f} ms", "-", "-"),
    ]
    print(f"Footprint and speed under {wine_version()}, {os.cpu_count()} CPUs, "
          f"{steal:.0f}% of CPU time stolen by the host during the run "
          f"(one run; floor = tests/tools/tray_floor.cpp)")
    print(table(rows))
    print()
    if star(L, "private"):
        print("* private bytes: PrivateUsage reads 0 under Wine 8; PagefileUsage shown "
              "(the same commit charge on Windows)")
    print(f"* CPU time: from SystemProcessInformation inside Wine; GetProcessTimes on another "
          f"process gives the caller's own times under Wine 8 (its deltas: launcher "
          f"{L['gpt_cpu_ms']:.0f} ms, floor {F['gpt_cpu_ms']:.0f} ms, noise)")
    if star(L, "handles"):
        print("* handles: GetProcessHandleCount reads 0 under Wine 8; the process's entries "
              "in the system handle list shown")
    print(f"Linux threads of the Wine process at idle: launcher {L['linux_threads']}, "
          f"floor {F['linux_threads']}; their context switches from the start to the idle "
          f"period: launcher {L['switches_before']}, floor {F['switches_before']}")
    print(f"start to icon, all (ms): launcher {' '.join(f'{x:.0f}' for x in l_start)}; "
          f"floor {' '.join(f'{x:.0f}' for x in f_start)}")
    print(f"--stop, all (ms): launcher gone {' '.join(f'{x:.0f}' for x in stops)}; "
          f"--stop instance exited {' '.join(f'{x:.0f}' for x in requesters)}")
    print(f"for scale, the floor from WM_CLOSE to exit (it removes its icon too), median: "
          f"{med(closes):.0f} ms")
    print_modules_and_handles(L, F)
    print("targets (stated, not asserted): executable under 1.5 MiB (SQLite inside); idle CPU "
          "indistinguishable from the floor; every other ratio under 1.5")
    return 0

def print_modules_and_handles(L, F):
    """The DLLs each program has loaded at idle, and its handles by kind (with
    the names Wine gives, for the launcher's)."""
    lm, fm = set(L["modules"]), set(F["modules"])
    print(f"modules loaded at idle: launcher {len(lm)}, floor {len(fm)}")
    print(f"  both: {' '.join(sorted(lm & fm))}")
    print(f"  launcher only: {' '.join(sorted(lm - fm)) or '-'}")
    print(f"  floor only: {' '.join(sorted(fm - lm)) or '-'}")
    for name, d in (("launcher", L), ("floor", F)):
        kinds = {}
        for line in d["handle_list"]:
            kind = line.split(" ", 1)[0]
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"handles at idle by kind, {name} ({len(d['handle_list'])}): "
              + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
    print("  the launcher's, one a line:")
    for line in L["handle_list"]:
        print(f"    {line}")


def wine_version():
    r = subprocess.run(["wine", "--version"], capture_output=True, text=True)
    return r.stdout.strip() or "wine"


if __name__ == "__main__":
    sys.exit(main())
