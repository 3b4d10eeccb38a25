#!/usr/bin/env bash
# Sets up and runs every test: the native unit tests (plain, under Address- and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer),
# then the Windows build and everything that runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

for preset in native native-asan native-tsan; do
  echo "== unit tests: $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== Windows build" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows

echo "== Windows, resources, bundle and end-to-end tests under Wine" >&2
tests/run_wine_tests.py "$@"
