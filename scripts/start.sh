#!/usr/bin/env bash
# Sets up, builds the release folder and starts the launcher: directly on
# Windows, under Wine elsewhere (with its own Wine prefix in ~/.velmo-books-wine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exe="build/windows/release/Velmo Books.exe"
case "$(uname -s)" in
  MINGW* | MSYS* | CYGWIN*) exec "$exe" "$@" ;;
esac
export WINEPREFIX="${WINEPREFIX:-$HOME/.velmo-books-wine}" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
if [ -z "${DISPLAY:-}" ]; then
  # No desktop: give Wine a virtual one so message boxes and the tray can exist.
  # It comes first: a prefix made without a display keeps a desktop without one.
  n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then
    echo "The virtual display :$n did not start (is Xvfb installed?)." >&2
    exit 1
  fi
  export DISPLAY=":$n"
  echo "No display: running on the virtual display $DISPLAY." >&2
fi
if [ ! -d "$WINEPREFIX" ]; then
  echo "Making the Wine prefix $WINEPREFIX (Windows 10)..." >&2
  wineboot -i >/dev/null 2>&1 || true
  wine winecfg -v win10 >/dev/null 2>&1
  # The Wine server that made the prefix holds its first desktop: let it end,
  # so that the launcher's window gets a desktop of its own on this display.
  wineserver -w
fi
echo "Starting the launcher; the program answers at http://localhost:3001 (or at the port in data\\port.txt, when another person holds 3001)." >&2
echo "Stop it with: scripts/start.sh --stop  (or its tray menu, Stop and exit)" >&2
# A GUI program: wine returns when the launcher has ended.
wine "$exe" "$@"
