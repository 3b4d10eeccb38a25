#!/usr/bin/env -S /usr/bin/python3
"""What the launcher's relay of [::1]:3001 adds to a request, and what a flood
of connections to [::1]:3001 costs it. A benchmark, not a test: it prints
figures and asserts nothing.

usage: tests/bench/relay.py [--requests N] [--flood N] [--port-wait SECONDS]

First the same request (a new connection, "GET /", the whole answer until the
server closes) is sent straight to 127.0.0.1:3001 and through [::1]:3001, in
turn, to the stand-in server answering a small page, under one Wine session.

Then the flood: a local program opens --flood connections to [::1]:3001 and
holds them, sending nothing. While they are held, the launcher's private
bytes (PagefileUsage under Wine 8) and threads (inside Wine, and the Linux
threads of its Wine process) are read, and a request through [::1] is tried;
then every connection is closed and a request through [::1] is timed right
away (a second is what a person would wait), and the figures are read again.

The client is a Linux program beside Wine, as the tests' own requests are;
both paths cross the same loopback, the relay's adds a second connection
inside the launcher.
"""

import argparse
import errno
import os
import resource
import selectors
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

import winehost  # noqa: E402
from footprint import Bench, mib, note, wine_version  # noqa: E402

PAGE = "x" * 2048
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost:3001\r\n\r\n"


def request(host, timeout=10):
    """Milliseconds for one request and its whole answer."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    started = time.perf_counter()
    with socket.socket(family) as s:
        s.settimeout(timeout)
        s.connect((host, 3001))
        s.sendall(REQUEST)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    ms = (time.perf_counter() - started) * 1000
    if not got.endswith(PAGE.encode()):
        raise ValueError(f"a wrong answer from {host}: {got[:80]!r}")
    return ms


def tried(host, timeout):
    """One request's time, or what became of it."""
    try:
        return f"answered in {request(host, timeout):.1f} ms"
    except (OSError, ValueError) as e:
        return f"not answered ({type(e).__name__}: {e})"


def summary(values):
    q = statistics.quantiles(values, n=10)
    return (f"median {statistics.median(values):6.2f} ms, 10th {q[0]:6.2f}, 90th {q[-1]:6.2f}, "
            f"min {min(values):6.2f}, max {max(values):6.2f}")


def flood(count, limit_s=30):
    """Opens up to `count` connections to [::1]:3001 without sending anything:
    (the sockets connected, how many the system refused or failed)."""
    held, failed, pending = [], 0, {}
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.socket(socket.AF_INET6)
        s.setblocking(False)
        r = s.connect_ex(("::1", 3001))
        if r in (0, errno.EINPROGRESS):
            pending[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE)
        else:
            failed += 1
            s.close()
    deadline = time.monotonic() + limit_s
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = pending.pop(key.fd)
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                held.append(s)
            else:
                failed += 1
                s.close()
    for s in pending.values():
        failed += 1
        s.close()
    sel.close()
    return held, failed


def still_open(sockets):
    """How many of the held connections the launcher has not ended."""
    alive = 0
    for s in sockets:
        try:
            alive += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def figures(bench, pid, lpid):
    s = bench.stat(pid)
    return (f"private bytes {mib(s['pagefile'])}, threads {s['threads']}, handles "
            f"{s['handles_listed']}, Linux threads {len(os.listdir(f'/proc/{lpid}/task'))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300, help="requests on each path")
    parser.add_argument("--flood", type=int, default=2000, help="connections of the flood")
    parser.add_argument("--port-wait", type=int, default=1800,
                        help="seconds to wait for port 3001 to be free")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.flood + 256)), hard))
    note("starting the Wine session...")
    bench = Bench(args)
    bench.env = {"STANDIN_LISTEN_MS": "0", "STANDIN_PAGE": PAGE}
    lines = []
    try:
        pid, _ = bench.start_launcher()
        lpid = bench.linux_pid(bench.app.exe)
        for host in ("127.0.0.1", "::1"):
            for _ in range(20):  # warm up both paths
                request(host)
        direct, relayed = [], []
        for _ in range(args.requests):
            direct.append(request("127.0.0.1"))
            relayed.append(request("::1"))

        time.sleep(2)
        lines.append(f"before the flood        {figures(bench, pid, lpid)}")
        started = time.monotonic()
        held, failed = flood(args.flood)
        took = time.monotonic() - started
        time.sleep(3)  # the launcher takes what is queued
        lines.append(f"{len(held)} connections held, {failed} refused at connect ({took:.1f} s to "
                     f"open); {still_open(held)} still open after 3 s")
        lines.append(f"during the flood        {figures(bench, pid, lpid)}")
        lines.append(f"a request through [::1] during the flood: {tried('::1', 10)}")
        for s in held:
            s.close()
        lines.append(f"right after the flood, a request through [::1]: {tried('::1', 10)}")
        lines.append(f"right after the flood, a request to 127.0.0.1: {tried('127.0.0.1', 10)}")
        time.sleep(3)
        lines.append(f"3 s after the flood     {figures(bench, pid, lpid)}")
        lines.append(f"3 s after the flood, a request through [::1]: {tried('::1', 10)}")
    finally:
        bench.close()
    print(f"Request time through the relay under {wine_version()}, {os.cpu_count()} CPUs, "
          f"{args.requests} requests on each path, in turn ({len(PAGE)} B page, a new "
          f"connection each)")
    print(f"straight to 127.0.0.1:3001   {summary(direct)}")
    print(f"through [::1]:3001 (relay)   {summary(relayed)}")
    print(f"added by the relay, median   {statistics.median(relayed) - statistics.median(direct):.2f} ms")
    print(f"A flood of {args.flood} idle connections to [::1]:3001 from one local program:")
    for line in lines:
        print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
