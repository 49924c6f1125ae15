#!/usr/bin/env bash
# Builds everything and runs the whole test suite (extra arguments go to ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
