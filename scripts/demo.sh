#!/usr/bin/env bash
# The agent's main job on one machine: builds the agent, starts the development pool (coordinator
# + S3-compatible store) on 127.0.0.1, starts the agent with the stand-in engine (or a real
# `mineru` when one is on PATH), submits a few PDF documents made on the spot, waits for them and
# prints where their results are and the dashboard's address. Ctrl+C stops everything it started.
#   scripts/demo.sh          keeps the pool and the agent running until Ctrl+C
#   scripts/demo.sh --once   stops as soon as the results are in
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
once=false
[ "${1:-}" = "--once" ] && once=true

BUILD_TARGETS="inkfold-agent mineru-standin" scripts/build.sh
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use (another agent?); the agent's dashboard needs it" >&2
  exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-demo.XXXXXX")
agent_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    for _ in $(seq 1 80); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  scripts/dev-pool.sh stop "$demo/pool" || true
  rm -rf "$demo"
  echo "== stopped the agent and the pool"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the development pool"
scripts/dev-pool.sh start "$demo/pool" --lease-seconds 30 --max-slots 2 >/dev/null
pool_json="$demo/pool/pool.json"
field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$pool_json" "$1"; }
coordinator_url=$(field coordinator_url)
echo "   coordinator $coordinator_url, object store $(field store_url)"

engine="mineru"
if ! command -v mineru >/dev/null; then
  engine="$root/build/mineru-standin"
  echo "   engine: the stand-in MinerU ($engine); put a real mineru on PATH to use it instead"
else
  echo "   engine: $(command -v mineru)"
fi

mkdir -p "$demo/agent"
(umask 077 && field join_token >"$demo/agent/join.token")
cat >"$demo/agent/agent.yaml" <<YAML
server_url: $coordinator_url
allow_insecure_http: true   # plain HTTP is allowed here because the coordinator is on loopback
join_token_file: join.token
node_name: demo-node
poll_interval: 500ms
engine:
  command: $engine
slots:
  mode: manual
  fixed: 2
YAML
chmod 600 "$demo/agent/agent.yaml"

echo "== starting the agent (log: $demo/agent/agent.log)"
NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost \
  build/inkfold-agent run -config "$demo/agent/agent.yaml" >"$demo/agent/agent.log" 2>&1 </dev/null &
agent_pid=$!

echo "== submitting documents"
mkdir -p "$demo/docs"
mk() { node tools/dev-coordinator/make-pdf.js "$demo/docs/$1" "${@:2}"; }
mk quarterly-report.pdf "Quarterly report" "Revenue grew in every region." "Outlook: steady."
mk meeting-notes.pdf "Meeting notes standin.delay_ms=700" "Decisions: ship the pool demo." \
  "Actions: write the docs." "Next meeting: Thursday."
mk invoice-0042.pdf "Invoice 0042" "Total due: 1,234.00"
ids=()
names=()
for f in "$demo"/docs/*.pdf; do
  id=$(scripts/dev-pool.sh cli --pool "$demo/pool" submit "$f" | node -e \
    'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(JSON.parse(s).assignment_id))')
  ids+=("$id")
  names+=("$(basename "$f")")
  echo "   $id  $(basename "$f")"
done

echo "== waiting for the agent (dashboard: http://127.0.0.1:18089/)"
if ! scripts/dev-pool.sh cli --pool "$demo/pool" wait "${ids[@]}" --timeout 300; then
  echo "error: not every document completed; agent log:" >&2
  tail -n 20 "$demo/agent/agent.log" >&2
  exit 1
fi

results="$root/demo-results"
rm -rf "$results"
for id in "${ids[@]}"; do
  scripts/dev-pool.sh cli --pool "$demo/pool" fetch "$id" --out "$results" >/dev/null
done
echo "== results (Markdown, content list, zip of the whole output), read back from the store:"
for i in "${!ids[@]}"; do
  echo "   ${names[$i]} (${ids[$i]}):"
  for f in full.md content_list.json result.zip; do echo "      $results/${ids[$i]}/$f"; done
done
echo "== dashboard: http://127.0.0.1:18089/"

if $once; then exit 0; fi
echo "== the pool and the agent keep running; submit more with"
echo "   INKFOLD_DEV_POOL=$demo/pool scripts/dev-pool.sh cli submit FILE.pdf"
echo "   Ctrl+C stops everything."
while kill -0 "$agent_pid" 2>/dev/null; do sleep 1; done
echo "error: the agent stopped; its log:" >&2
tail -n 20 "$demo/agent/agent.log" >&2
exit 1
