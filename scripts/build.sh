#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR with extra CMake options from the arguments);
# $BUILD_TARGETS limits the build to those targets. Links the lean static libcurl and libarchive
# of scripts/linux-libs.sh (built once per version into a cache).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh"
build_dir=${BUILD_DIR:-build}
lean=$("$(pwd)/scripts/linux-libs.sh")
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja "${launcher[@]}" -DINKFOLD_LEAN_PREFIX="$lean" "$@" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
