#!/usr/bin/env bash
# Idle cost of engine detection: the agent registered with the development pool, given no work,
# with the emulator of the published MinerU as its engine, set to burn IMPORT_CPU_MS (default
# 1500) of CPU at every start as importing torch does (also for --version and --help). After
# start-up has settled, the agent and its children are measured over IDLE_SECONDS (default 600,
# ten health checks of 60 s and one expiry of the remembered answers).
#
# "Before" is the agent without remembered answers, which asked "--version" at every health
# check: its figure is the agent's own idle CPU plus one measured "--version" per 60 s. "After"
# is measured as it runs. Prints a Markdown table. Needs 127.0.0.1:18089 free.
#   BUILD_DIR=build IDLE_SECONDS=600 IMPORT_CPU_MS=1500 bench/idle_detection.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
idle_seconds=${IDLE_SECONDS:-600}
import_ms=${IMPORT_CPU_MS:-1500}
health_every=60

cmake --build "$build_dir" --target inkfold-agent mineru-published >/dev/null
build_dir=$(cd "$build_dir" && pwd)
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use; the agent's dashboard needs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-idle-detection.XXXXXX")
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  scripts/dev-pool.sh stop "$work/pool" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The engine: the emulator behind a one-line wrapper that notes each question asked of it.
mkdir -p "$work/engine"
cat >"$work/engine/mineru" <<SH
#!/bin/sh
echo "\$1" >>"$work/engine/asked"
exec "$build_dir/tools/mineru-published/mineru" "\$@"
SH
chmod 700 "$work/engine/mineru"

# What one "--version" costs: CPU of the wrapper and the emulator, as children of this shell.
cpu_of() {  # command... -> CPU seconds of its process tree (bash's time counts waited-for children)
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%.3f", $1 + $2}'
}
version_cpu=$(MINERU_EMU_IMPORT_CPU_MS=$import_ms cpu_of "$build_dir/tools/mineru-published/mineru" --version)
rm -f "$work/engine/asked"

scripts/dev-pool.sh start "$work/pool" >/dev/null
field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/pool/pool.json" "$1"; }
mkdir -p "$work/agent"
(umask 077 && field join_token >"$work/agent/join.token")
cat >"$work/agent/agent.yaml" <<YAML
server_url: $(field coordinator_url)
allow_insecure_http: true
join_token_file: join.token
node_name: bench-idle-node
engine:
  command: $work/engine/mineru
YAML
MINERU_EMU_IMPORT_CPU_MS=$import_ms NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  "$build_dir/inkfold-agent" run -config "$work/agent/agent.yaml" >"$work/agent/agent.log" 2>&1 </dev/null &
agent_pid=$!
for _ in $(seq 1 300); do
  curl -sf -o /dev/null http://127.0.0.1:18089/api/snapshot && break
  sleep 0.1
done
# Start-up (the first detection with its two questions, registration, first heartbeat) settles.
sleep 15
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped:" >&2; cat "$work/agent/agent.log" >&2; exit 1; }
hz=$(getconf CLK_TCK)
# utime + stime of the agent, and cutime + cstime of the children it has waited for.
own() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
all() { awk '{print $14 + $15 + $16 + $17}' "/proc/$agent_pid/stat"; }
startup_asked=$(wc -l <"$work/engine/asked" 2>/dev/null || echo 0)
o0=$(own)
a0=$(all)
sleep "$idle_seconds"
o1=$(own)
a1=$(all)
asked_total=$(wc -l <"$work/engine/asked" 2>/dev/null || echo 0)
asked_idle=$((asked_total - startup_asked))
versions_idle=$(tail -n "$asked_idle" "$work/engine/asked" | grep -c -- '--version' || true)
helps_idle=$(tail -n "$asked_idle" "$work/engine/asked" | grep -c -- '--help' || true)
checks=$((idle_seconds / health_every))

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); engine: published-MinerU emulator burning ${import_ms} ms of CPU per start"
echo
echo "| Measurement | Value |"
echo "|---|---:|"
echo "| one \`mineru --version\` (wrapper + emulator) | ${version_cpu} s CPU |"
echo "| questions at start-up | ${startup_asked} |"
echo "| questions while idle ${idle_seconds} s (health checks every ${health_every} s: ${checks}) | ${versions_idle} --version, ${helps_idle} --help |"
awk -v o="$((o1 - o0))" -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN {printf "| agent alone, idle | %.3f %% of one core |\n", 100 * o / hz / s}'
awk -v o="$((o1 - o0))" -v hz="$hz" -v s="$idle_seconds" -v c="$checks" -v v="$version_cpu" \
  'BEGIN {printf "| before: agent + one --version per health check (%d x %.2f s) | %.3f %% of one core |\n", c, v, 100 * (o / hz + c * v) / s}'
awk -v a="$((a1 - a0))" -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN {printf "| after: agent + children, measured | %.3f %% of one core |\n", 100 * a / hz / s}'
awk -v a="$((a1 - a0))" -v o="$((o1 - o0))" -v hz="$hz" -v c="$checks" -v v="$version_cpu" \
  'BEGIN {b = o / hz + c * v; printf "| after / before | %.2fx |\n", (a / hz) / b}'
