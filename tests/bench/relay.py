#!/usr/bin/env -S /usr/bin/python3
"""What the launcher's relay of [::1]:3001 adds to a request: the same request
(a new connection, "GET /", the whole answer until the server closes) sent
straight to 127.0.0.1:3001 and through [::1]:3001, in turn, to the stand-in
server answering a small page, under one Wine session. A benchmark, not a
test: it prints figures and asserts nothing.

usage: tests/bench/relay.py [--requests N] [--port-wait SECONDS]

The client is a Linux program beside Wine, as the tests' own requests are;
both paths cross the same loopback, the relay's adds a second connection
inside the launcher and its thread.
"""

import argparse
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

import winehost  # noqa: E402
from footprint import note, wait_port_free, wine_version  # noqa: E402
from install import Install  # noqa: E402

PAGE = "x" * 2048
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost:3001\r\n\r\n"


def request(host):
    """Milliseconds for one request and its whole answer."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    started = time.perf_counter()
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((host, 3001))
        s.sendall(REQUEST)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    ms = (time.perf_counter() - started) * 1000
    if not got.endswith(PAGE.encode()):
        raise SystemExit(f"a wrong answer from {host}: {got[:80]!r}")
    return ms


def summary(values):
    q = statistics.quantiles(values, n=10)
    return (f"median {statistics.median(values):6.2f} ms, 10th {q[0]:6.2f}, 90th {q[-1]:6.2f}, "
            f"min {min(values):6.2f}, max {max(values):6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=300, help="requests on each path")
    parser.add_argument("--port-wait", type=int, default=1800,
                        help="seconds to wait for port 3001 to be free")
    args = parser.parse_args()
    wait_port_free(args.port_wait)
    note("starting the Wine session...")
    app = Install(runtime="standin")
    try:
        app.spawn("--background", env={"STANDIN_LISTEN_MS": "0", "STANDIN_PAGE": PAGE})
        if not winehost.wait_until(
                lambda: (app.tooltip() or "").startswith("Velmo Books - running"), 60, 0.2):
            raise SystemExit(f"the launcher did not report its server running: {app.log()}")
        for host in ("127.0.0.1", "::1"):
            for _ in range(20):  # warm up both paths
                request(host)
        direct, relayed = [], []
        for _ in range(args.requests):
            direct.append(request("127.0.0.1"))
            relayed.append(request("::1"))
    finally:
        app.close()
    print(f"Request time through the relay under {wine_version()}, {os.cpu_count()} CPUs, "
          f"{args.requests} requests on each path, in turn ({len(PAGE)} B page, a new "
          f"connection each)")
    print(f"straight to 127.0.0.1:3001   {summary(direct)}")
    print(f"through [::1]:3001 (relay)   {summary(relayed)}")
    print(f"added by the relay, median   {statistics.median(relayed) - statistics.median(direct):.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
