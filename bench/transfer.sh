#!/usr/bin/env bash
# Runs the transfer benchmark (download + verify, resumed download, single PUT, multipart upload,
# peak memory) on loopback and prints its Markdown table with the date and the machine. With
# BEFORE_BUILD_DIR, the transfer-bench of that build runs first in the same run, for its table beside.
#   BUILD_DIR=build BENCH_DIR=/tmp/inkfold-transfer-bench bench/transfer.sh [--size-mib 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
bench_dir=${BENCH_DIR:-/tmp/inkfold-transfer-bench}
cmake --build "$build_dir" --target transfer-bench >/dev/null
mkdir -p "$bench_dir"
trap 'rm -rf "$bench_dir"' EXIT
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); files in $bench_dir ($(df -P "$bench_dir" | awk 'NR==2 {print $1}')); $(curl --version | head -1 | cut -d' ' -f1-2), $(openssl version | cut -d' ' -f1-2)"
for dir in ${BEFORE_BUILD_DIR:+"$BEFORE_BUILD_DIR"} "$build_dir"; do
  echo
  [ -n "${BEFORE_BUILD_DIR:-}" ] && echo "$([ "$dir" = "$build_dir" ] && echo After || echo Before): $dir/transfer-bench" && echo
  "$dir/transfer-bench" --dir "$bench_dir" "$@"
done
