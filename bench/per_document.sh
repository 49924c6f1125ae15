#!/usr/bin/env bash
# Per-document overhead with a warm engine: DOCS (default 20) one-page documents through the
# service adapter (`engine.type: mineru-service`) and the development pool, the emulator of the
# published MinerU taking PAGE_DELAY_MS (default 300) per page, its models loaded before the batch
# (the agent is started and its engine healthy first). Two agent builds run the same batches in
# the same run, each with one slot and with slots fixed at 2:
#   BEFORE_AGENT   the reference build (default build-main/src/build/inkfold-agent, e.g. main built
#                  into a folder of its own: see docs/benchmarks.md)
#   AFTER_AGENT    the build measured (default $BUILD_DIR/inkfold-agent)
# The batch is timed from its submission until the coordinator recorded the last document
# completed. The engine's busy time is its own work: documents x pages x PAGE_DELAY_MS. Prints a
# Markdown table. Default intervals unless POLL_INTERVAL is set. Needs 127.0.0.1:18089 free.
#   BEFORE_AGENT=... DOCS=20 PAGE_DELAY_MS=300 bench/per_document.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
docs=${DOCS:-20}
page_ms=${PAGE_DELAY_MS:-300}
model_ms=${MODEL_LOAD_MS:-3000}
import_ms=${IMPORT_CPU_MS:-500}
poll=${POLL_INTERVAL:-}

cmake --build "$build_dir" --target inkfold-agent mineru-published >/dev/null
build_dir=$(cd "$build_dir" && pwd)
after_agent=${AFTER_AGENT:-$build_dir/inkfold-agent}
before_agent=${BEFORE_AGENT:-build-main/src/build/inkfold-agent}
for a in "$before_agent" "$after_agent"; do
  [ -x "$a" ] || { echo "error: no agent at $a (set BEFORE_AGENT / AFTER_AGENT)" >&2; exit 2; }
done
before_agent=$(cd "$(dirname "$before_agent")" && pwd)/$(basename "$before_agent")
after_agent=$(cd "$(dirname "$after_agent")" && pwd)/$(basename "$after_agent")
emu="$build_dir/tools/mineru-published"
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use; the agent's dashboard needs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-bench-per-document.XXXXXX")
agent_pid=""
stop_all() {
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  agent_pid=""
  scripts/dev-pool.sh stop "$work/pool" >/dev/null 2>&1 || true
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

export MINERU_EMU_MODEL_LOAD_MS=$model_ms MINERU_EMU_IMPORT_CPU_MS=$import_ms MINERU_EMU_PAGE_DELAY_MS=$page_ms
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
mkdir -p "$work/docs"
for i in $(seq 1 "$docs"); do
  node tools/dev-coordinator/make-pdf.js "$work/docs/doc-$i.pdf" "Benchmark document $i" >/dev/null
done

cli() { INKFOLD_DEV_POOL="$work/pool" scripts/dev-pool.sh cli "$@"; }

# The agent's configuration for the pool in $work/pool with the given slots.
agent_yaml() {
  field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/pool/pool.json" "$1"; }
  (umask 077 && field join_token >"$work/agent/join.token")
  cat <<YAML
server_url: $(field coordinator_url)
allow_insecure_http: true
join_token_file: join.token
node_name: bench-per-document-node
${poll:+poll_interval: $poll}
engine:
  type: mineru-service
  command: $emu/mineru
  backend: pipeline
slots:
  mode: manual
  fixed: $1
YAML
}

# One batch: fresh pool, the given agent with the given slots, wait until its engine is healthy,
# submit, wait. Sets "took" (seconds). Runs in this shell, so the exit trap knows the agent.
batch() {
  local agent=$1 slots=$2
  rm -rf "$work/pool" "$work/agent"
  scripts/dev-pool.sh start "$work/pool" --max-slots "$slots" >/dev/null
  mkdir -p "$work/agent"
  agent_yaml "$slots" >"$work/agent/agent.yaml"
  # From the agent's folder: a build whose managed service writes into its working folder then
  # writes into the benchmark's temporary folder, not into this tree.
  (cd "$work/agent" && exec "$agent" run -config "$work/agent/agent.yaml" >"$work/agent/agent.log" 2>&1 </dev/null) &
  agent_pid=$!
  for _ in $(seq 1 3000); do
    curl -sf http://127.0.0.1:18089/api/snapshot 2>/dev/null | grep -q '"engine_healthy":true' && break
    kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent/agent.log" >&2; exit 1; }
    sleep 0.1
  done
  local t0 ids
  t0=$(date +%s%3N)
  ids=$(cli submit "$work"/docs/*.pdf | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(s.trim().split("\n").map(l=>JSON.parse(l).assignment_id).join(" ")))')
  # shellcheck disable=SC2086
  cli wait $ids --timeout 3600 >/dev/null || { echo "batch failed:" >&2; tail -20 "$work/agent/agent.log" >&2; exit 1; }
  # The coordinator's own time of the last completion, not when this script looked.
  local t1=0 id at
  for id in $ids; do
    at=$(cli show "$id" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(Math.max(...JSON.parse(s).events.filter(e=>e.type==="completed").map(e=>e.at))))')
    [ "$at" -gt "$t1" ] && t1=$at
  done
  stop_all
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", (b - a) / 1000}')
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
busy=$(awk -v n="$docs" -v p="$page_ms" 'BEGIN {printf "%.2f", n * p / 1000}')
declare -A took_of
for slots in 1 2; do
  for which in before after; do
    agent=$before_agent
    [ "$which" = after ] && agent=$after_agent
    batch "$agent" "$slots"
    took_of[$which-$slots]=$took
  done
done

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load average before: $load_before"
echo "Emulated MinerU 3.4.4 as a service, models loaded before the batch, ${page_ms} ms per page; ${docs} one-page documents; poll interval ${poll:-default (2s)}"
echo "Before: $before_agent; after: $after_agent"
echo
echo "| Slots | Build | Batch of ${docs} | Per document | Engine busy | Batch / engine busy | After vs before |"
echo "|---:|---|---:|---:|---:|---:|---:|"
for slots in 1 2; do
  for which in before after; do
    awk -v s="$slots" -v w="$which" -v t="${took_of[$which-$slots]}" -v b="$busy" -v n="$docs" -v ref="${took_of[before-$slots]}" \
      'BEGIN {printf "| %d | %s | %.2f s | %.3f s | %.2f s | %.2fx | %.2fx |\n", s, w, t, t / n, b, t / b, t / ref}'
  done
done
