#!/usr/bin/env bash
# A batch of one-page documents through one slot of the agent, with the emulator of the published
# MinerU set to load its models in MODEL_LOAD_MS (default 20000) and to burn IMPORT_CPU_MS (default
# 2000) of CPU at every start, as importing torch does. Three ways to run MinerU:
#   cli       engine.command only: every document starts `mineru`, which starts a temporary
#             service that loads the models
#   cli-api   engine.api_url to a mineru-api started (and loaded) before the batch: every document
#             still starts `mineru` (one Python start each)
#   service   engine.type mineru-service: the agent started mineru-api itself at start-up and
#             sends it the documents over HTTP
# The batch is timed from its submission until the last document is completed, with the agent
# already started and its engine healthy. Prints a Markdown table. Needs 127.0.0.1:18089 free.
#   BUILD_DIR=build DOCS=10 MODEL_LOAD_MS=20000 IMPORT_CPU_MS=2000 bench/mineru_service.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
docs=${DOCS:-10}
model_ms=${MODEL_LOAD_MS:-20000}
import_ms=${IMPORT_CPU_MS:-2000}
page_ms=${PAGE_DELAY_MS:-300}

cmake --build "$build_dir" --target inkfold-agent mineru-published >/dev/null
build_dir=$(cd "$build_dir" && pwd)
emu="$build_dir/tools/mineru-published"
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use; the agent's dashboard needs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-bench-service.XXXXXX")
agent_pid=""
api_pid=""
stop_all() {
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$api_pid" ]; then kill -INT "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true; fi
  agent_pid=""
  api_pid=""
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

now() { date +%s.%N; }
cli() { INKFOLD_DEV_POOL="$work/pool" scripts/dev-pool.sh cli "$@"; }

# One batch: fresh pool, agent with the given engine lines, wait until healthy, submit, wait.
# Sets "ready" (seconds until the engine was healthy) and "took" (the batch). Runs in this shell,
# so the exit trap knows the agent it started.
batch() {
  local engine=$1
  rm -rf "$work/pool" "$work/agent"
  scripts/dev-pool.sh start "$work/pool" >/dev/null
  field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/pool/pool.json" "$1"; }
  mkdir -p "$work/agent"
  (umask 077 && field join_token >"$work/agent/join.token")
  cat >"$work/agent/agent.yaml" <<YAML
server_url: $(field coordinator_url)
allow_insecure_http: true
join_token_file: join.token
node_name: bench-service-node
poll_interval: 200ms
engine:
  command: $emu/mineru
  backend: pipeline
$engine
slots:
  mode: manual
  fixed: 1
YAML
  local t0
  t0=$(now)
  "$build_dir/inkfold-agent" run -config "$work/agent/agent.yaml" >"$work/agent/agent.log" 2>&1 </dev/null &
  agent_pid=$!
  for _ in $(seq 1 3000); do
    curl -sf http://127.0.0.1:18089/api/snapshot 2>/dev/null | grep -q '"engine_healthy":true' && break
    kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent/agent.log" >&2; exit 1; }
    sleep 0.1
  done
  local t1
  t1=$(now)
  local ids
  ids=$(cli submit "$work"/docs/*.pdf | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(s.trim().split("\n").map(l=>JSON.parse(l).assignment_id).join(" ")))')
  # shellcheck disable=SC2086
  cli wait $ids --timeout 3600 >/dev/null || { echo "batch failed:" >&2; tail -20 "$work/agent/agent.log" >&2; exit 1; }
  local t2
  t2=$(now)
  kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  scripts/dev-pool.sh stop "$work/pool" >/dev/null 2>&1 || true
  ready=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}')
  took=$(awk -v b="$t1" -v c="$t2" 'BEGIN {printf "%.1f", c - b}')
}

batch ""
cli_ready=$ready cli_batch=$took

# The running service for cli-api: started and loaded before its agent.
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
"$emu/mineru-api" --host 127.0.0.1 --port "$port" >"$work/api.log" 2>&1 </dev/null &
api_pid=$!
for _ in $(seq 1 3000); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
batch "  api_url: http://127.0.0.1:$port"
api_ready=$ready api_batch=$took
kill -INT "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true
api_pid=""

batch "  type: mineru-service"
svc_ready=$ready svc_batch=$took

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "Emulated MinerU 3.4.4: model load ${model_ms} ms, ${import_ms} ms CPU per Python start, ${page_ms} ms per page; ${docs} one-page documents, one slot"
echo
echo "| Mode | Agent start until engine healthy | Batch of ${docs} | Per document | Batch vs service adapter |"
echo "|---|---:|---:|---:|---:|"
row() {
  awk -v m="$1" -v r="$2" -v b="$3" -v n="$docs" -v s="$svc_batch" \
    'BEGIN {printf "| %s | %.1f s | %.1f s | %.2f s | %.2fx |\n", m, r, b, b / n, b / s}'
}
row "CLI (\`mineru -p\`, temporary service per document)" "$cli_ready" "$cli_batch"
row "CLI with \`--api-url\` to a running mineru-api" "$api_ready" "$api_batch"
row "service adapter (\`engine.type: mineru-service\`)" "$svc_ready" "$svc_batch"
