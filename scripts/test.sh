#!/usr/bin/env bash
# Sets up and runs every test: the check that the launcher's includes run down
# only, the Windows build, the native unit tests (plain, under Address- and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer),
# then everything that runs under Wine, the setup included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== the house: includes run down only (scripts/check_house.py)" >&2
scripts/check_house.py
python3 tests/house/test_check_house.py -q

echo "== Windows build" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows

# The setup takes most of a minute to compress: it is built once, beside the unit tests.
mkdir -p build
scripts/package.sh --no-build >build/package.log 2>&1 &
package=$!

for preset in native native-asan native-tsan; do
  echo "== unit tests: $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== the setup (scripts/package.sh)" >&2
if ! wait "$package"; then
  cat build/package.log >&2
  exit 1
fi
cat build/package.log >&2

echo "== Windows, resources, bundle, setup and end-to-end tests under Wine" >&2
tests/run_wine_tests.py "$@"
