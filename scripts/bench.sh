#!/usr/bin/env bash
# Sets up and builds like scripts/build.sh, then prints the footprint and speed
# table of the launcher beside a minimal tray program (tests/bench/footprint.py).
# That run also runs readiness_bench.exe on a temporary install with the
# stand-in as runtime\node.exe, prints its output and puts its figures in the
# table. Options go to footprint.py, e.g. --idle-seconds 5 for a quick run.
# Then tests/bench/relay.py times a request through the launcher's [::1]
# relay beside the same request straight to 127.0.0.1.
# Then tests/bench/backup_bench.py times a checked backup of books of about
# 100 MB and the sample server's latency during an automatic backup.
# Uses 127.0.0.1:3001: it waits while another run holds that port.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
/usr/bin/python3 tests/bench/footprint.py "$@"
/usr/bin/python3 tests/bench/relay.py
exec /usr/bin/python3 tests/bench/backup_bench.py
