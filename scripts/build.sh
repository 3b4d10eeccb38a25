#!/usr/bin/env bash
# Builds the Windows launcher, the Windows-side tests and test tools, and the
# release folder build/windows/release (the launcher beside the sample bundle).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
