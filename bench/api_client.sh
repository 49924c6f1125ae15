#!/usr/bin/env bash
# Builds and runs the node API client benchmark: 1,000 sequential calls to a local server through
# APIClient and through the curl command line (one process), the TCP connections each used, the
# latency of cancellation, and the record encoder/decoder micro-benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BENCH_BUILD_DIR:-build-bench}
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINKFOLD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --target api_client_bench
"$build_dir/api_client_bench" --benchmark_min_time=0.2 "$@"
