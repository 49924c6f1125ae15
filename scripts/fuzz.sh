#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, ASan and UBSan into build-fuzz/ and
# runs each for the given number of seconds (default 30), two at a time, each on a scratch copy
# of its seed corpus (fuzz/corpus/<target>/ is never changed). Prints a table of executions,
# speed and coverage per target; exits 1 when any target found something. Inputs that broke a
# target are kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [seconds-per-target]
#   FUZZ_TARGETS="config state" FUZZ_JOBS=1 scripts/fuzz.sh 600
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 3600   # a target also stops after that many executions
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
jobs=${FUZZ_JOBS:-2}
build_dir=${BUILD_DIR:-build-fuzz}
clang_version=${FUZZ_CLANG_VERSION:-16}

"$root/scripts/deps.sh" fuzz
# The same lean static libcurl and libarchive as every Linux build (plain C, linked as they are).
lean=$("$root/scripts/linux-libs.sh")
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang-$clang_version CXX=clang++-$clang_version \
  cmake -S . -B "$build_dir" -G Ninja -DINKFOLD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DINKFOLD_LEAN_PREFIX="$lean" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --target fuzz -j "$(nproc)"

# Longest input per target: a little above the limits the code itself applies where those are
# small (64 KiB capture of MinerU's output), enough for deep nesting and many records elsewhere.
declare -A max_len=(
  [safe_path]=512 [request_config]=4096 [config]=8192 [state]=8192 [history]=32768
  [api_answers]=32768 [api_error]=32768 [progress_stream]=72000
)
targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$root/$build_dir/findings"

# Stack-use-after-return checking is left off (it is off in the g++ ASan pass too): its fake
# stacks took more time than everything else ASan does in these targets.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:quarantine_size_mb=64:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=/usr/lib/llvm-$clang_version/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

run_target() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$dir/corpus/"
  local rc=0
  (cd "$dir" && timeout $((seconds + 300)) "$root/$build_dir/${name}_fuzz" \
      -max_total_time="$seconds" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -max_len="${max_len[$name]:-4096}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/finding-" corpus >"$dir/log" 2>&1) || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait || true

status=0
printf '%-16s %14s %9s %8s  %s\n' target executions exec/s coverage result
for name in "${targets[@]}"; do
  dir="$work/$name"
  log="$dir/log"
  # A target that broke while loading its corpus has printed no figures.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1 || true)
  cov=$({ grep -oE 'cov: [0-9]+' "$log" || true; } | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$(cat "$dir/rc")" != 0 ] || compgen -G "$dir/finding-*" >/dev/null; then
    result="FOUND (exit $(cat "$dir/rc"))"
    status=1
    mkdir -p "$findings"
    for f in "$dir"/finding-*; do
      [ -e "$f" ] && cp "$f" "$findings/$name-$(basename "$f")" && result="$result $findings/$name-$(basename "$f")"
    done
    cp "$log" "$findings/$name.log"
    grep -m1 -A3 -E 'PROPERTY BROKEN|ERROR: |runtime error' "$log" >&2 || true
  fi
  printf '%-16s %14s %9s %8s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "${cov:-?}" "$result"
done
exit $status
