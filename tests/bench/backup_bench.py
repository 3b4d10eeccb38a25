#!/usr/bin/env -S /usr/bin/python3
"""Backups of books of about 100 MB under Wine with the real runtime and the sample
bundle: how long a checked backup takes, and the sample server's request latency
during an automatic backup against its latency at rest. A benchmark, not a test:
it prints figures and asserts nothing.

usage: tests/bench/backup_bench.py [--megabytes N]

- "--backup", start to box: from starting "Velmo Books.exe --backup" until its
  "Backup saved" box shows: backup.js's copy (with its own check), then the
  launcher's SQLite check of the copy.
- backup.js alone: the bundle's script run by hand on the same books.
- the launcher's check: check_bench.exe, through the seam (integrity_check and
  quick_check) on the copy.
- latency: GET /health and POST /entries, one after the other without pause, from
  the moment the server answers until the automatic backup's name appears in the
  Automatic folder ("at rest"), and from then until the launcher logs that it saved
  the backup ("during"). Uses 127.0.0.1:3001 and waits while another run holds it.
"""

import argparse
import http.client
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import registry  # noqa: E402
import winehost  # noqa: E402
from install import BUILD, DRIVER, NODE, STANDIN, Install  # noqa: E402

CHECK = os.path.join(BUILD, "check_bench.exe")
BACKUPS = "Velmo Books Backups"


def note(text):
    print(text, file=sys.stderr, flush=True)


def make_books(path, megabytes):
    """Entries with three indexes, between attachments: pages all over the file."""
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA page_size=4096")
        db.execute("CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT,"
                   " amount_cents INTEGER)")
        for column in ("date", "description", "amount_cents"):
            db.execute(f"CREATE INDEX entries_by_{column} ON entries({column})")
        db.execute("CREATE TABLE attachments(id INTEGER PRIMARY KEY, data BLOB)")
        while os.path.getsize(path) < megabytes << 20:
            db.executemany("INSERT INTO entries(date, description, amount_cents) VALUES (?,?,?)",
                           [(f"2024-{i % 12 + 1:02d}-{i % 28 + 1:02d}", os.urandom(40).hex(), i)
                            for i in range(2000)])
            db.executemany("INSERT INTO attachments(data) VALUES (?)",
                           [(os.urandom(1 << 16),) for _ in range(60)])
            db.commit()
    db.close()


def run_node(wine, *args):
    with tempfile.TemporaryFile() as out:
        t = time.monotonic()
        rc = subprocess.run(["wine", NODE, *args], env=wine.env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=out, timeout=600).returncode
        return rc, time.monotonic() - t


def timed_backup(app, wine, records):
    """"--backup" from its start to its box: seconds, and the box's first line."""
    settings = {"PATH": f"{wine.winpath(records)};C:\\windows\\system32;C:\\windows",
                "STANDIN_RECORD_DIR": wine.winpath(records)}
    options = sum((["--env", f"{k}={v}"] for k, v in settings.items()), [])
    t = time.monotonic()
    p = subprocess.Popen(["wine", DRIVER, *options, "run", app.exe, "--backup"], env=wine.env,
                         cwd=app.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    rc, _, _ = app.driver("box-rect", "--timeout-ms", "600000", timeout=700)
    seconds = time.monotonic() - t
    box = app.box()
    p.wait(timeout=120)
    return seconds, (box[1].splitlines()[0] if box else "no box") if rc == 0 else "no box"


COOKIE = {}  # the owner's cookie, once the server has given it


def request(method, path, body=None):
    t = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", 3001, timeout=120)
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    headers.update(COOKIE)
    c.request(method, path, body, headers)
    status = c.getresponse().status
    c.close()
    return (time.monotonic() - t) * 1000, status


def latencies(app, folder, limit_s=600):
    """{phase: {what: [ms]}} until the automatic backup was saved."""
    COOKIE["Cookie"] = winehost.books_cookie(app.data)
    phases = {"at rest": {"GET /health": [], "POST /entries": []},
              "during": {"GET /health": [], "POST /entries": []}}
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    deadline = time.monotonic() + limit_s
    n = 0
    while time.monotonic() < deadline and "automatic backup saved" not in app.log():
        started = os.path.isdir(folder) and set(os.listdir(folder)) - before
        phase = phases["during" if started else "at rest"]
        phase["GET /health"].append(request("GET", "/health")[0])
        body = urllib.parse.urlencode({"date": "2024-03-01", "amount": "1.00",
                                       "description": f"bench {n}"})
        phase["POST /entries"].append(request("POST", "/entries", body)[0])
        n += 1
    return phases


def figures(values):
    if not values:
        return "-"
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(len(values) * 0.95))]
    return (f"median {statistics.median(values):7.1f} ms, p95 {p95:7.1f} ms, "
            f"max {values[-1]:7.1f} ms (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=100)
    args = parser.parse_args()
    wine = winehost.session()
    while winehost.port_open():
        note("port 3001 is taken by another run; waiting")
        time.sleep(5)
    app = Install(runtime="node")
    try:
        os.makedirs(app.data)
        books = os.path.join(app.data, "app.db")
        t = time.monotonic()
        make_books(books, args.megabytes)
        size = os.path.getsize(books)
        note(f"books of {size / 2**20:.1f} MiB made in {time.monotonic() - t:.0f} s")
        documents = os.path.join(app.root, "Documents")
        os.makedirs(documents)
        registry.set_value(registry.USER_SHELL_FOLDERS, "Personal", registry.REG_EXPAND_SZ,
                           wine.winpath(documents))
        records = os.path.join(app.root, "explorer")
        os.makedirs(records)
        shutil.copy(STANDIN, os.path.join(records, "explorer.exe"))

        backup_s, said = timed_backup(app, wine, records)
        copies = sorted(os.listdir(os.path.join(documents, BACKUPS)))
        copy = os.path.join(documents, BACKUPS, copies[-1]) if copies else books
        script_rc, script_s = run_node(wine, app.win("backup.js"), wine.winpath(books),
                                       wine.winpath(os.path.join(app.root, "by-hand.db")))
        check = subprocess.run(["wine", CHECK, wine.winpath(copy)], env=wine.env,
                               capture_output=True, text=True, timeout=600).stdout.split("\n")
        checks = {line.split()[0]: line.split()[1:] for line in check if line.strip()}

        app.spawn("--background")
        if not winehost.wait_until(winehost.port_open, 120):
            raise SystemExit("the server did not answer: " + app.log())
        phases = latencies(app, os.path.join(documents, BACKUPS, "Automatic"))
        log = [l for l in app.log_lines() if "backup" in l]

        rows = [
            ("books", f"{size:,} B ({size / 2**20:.1f} MiB)"),
            ('"--backup", start to box', f"{backup_s:.1f} s ({said})"),
            ("backup.js alone (copy and its own check)",
             f"{script_s:.1f} s (exit code {script_rc})"),
        ]
        for name in ("integrity_check", "quick_check"):
            state, ms = checks.get(name, ["?", "nan"])
            rows.append((f"the launcher's {name} of the copy",
                         f"{float(ms) / 1000:.1f} s (verdict {state}: 1 is good)"))
        for phase in ("at rest", "during"):
            for what, values in phases[phase].items():
                rows.append((f"{what} {phase}", figures(values)))
        width = max(len(r[0]) for r in rows)
        print(f"Backups of {size / 2**20:.0f} MiB books under {wine_version(wine)}, "
              f"{os.cpu_count()} CPUs (one run)")
        for name, value in rows:
            print(f"{name:<{width}}  {value}")
        print("launcher log: " + " | ".join(log))
    finally:
        app.close()


def wine_version(wine):
    r = subprocess.run(["wine", "--version"], env=wine.env, capture_output=True, text=True)
    return r.stdout.strip()


if __name__ == "__main__":
    main()
