#!/usr/bin/env bash
# The agent's main job on one machine: builds the agent, starts the development pool (coordinator
# + S3-compatible store) on 127.0.0.1, starts the agent with an engine, submits a few PDF documents
# made on the spot, waits for them and prints where their results are and the dashboard's address.
# Ctrl+C stops everything it started.
#   scripts/demo.sh [--once] [--engine standin|published|published-api]
#     --once                  stops as soon as the results are in (default: keeps running until Ctrl+C)
#     --engine standin        the stand-in engine, or a real `mineru` when one is on PATH (default)
#     --engine published      the emulator of the published MinerU 3.4.4 in CLI mode: every document
#                             starts a temporary local service, as `mineru` does without --api-url
#     --engine published-api  the same emulator in API mode: a long-running emulated `mineru-api`
#                             on 127.0.0.1, which the agent reaches through engine.api_url
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
once=false
engine_kind=standin
while [ $# -gt 0 ]; do
  case "$1" in
    --once) once=true ;;
    --engine)
      engine_kind=${2:-}
      shift || true
      ;;
    --engine=*) engine_kind=${1#--engine=} ;;
    *)
      echo "usage: scripts/demo.sh [--once] [--engine standin|published|published-api]" >&2
      exit 2
      ;;
  esac
  shift
done
case "$engine_kind" in
  standin) targets="inkfold-agent mineru-standin" ;;
  published | published-api) targets="inkfold-agent mineru-published" ;;
  *)
    echo "error: unknown engine '$engine_kind' (standin, published or published-api)" >&2
    exit 2
    ;;
esac

BUILD_TARGETS="$targets" scripts/build.sh
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use (another agent?); the agent's dashboard needs it" >&2
  exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-demo.XXXXXX")
agent_pid=""
api_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    for _ in $(seq 1 80); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$api_pid" ] && kill -0 "$api_pid" 2>/dev/null; then
    kill -INT "$api_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$api_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$api_pid" 2>/dev/null || true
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

# The emulator parses a page in 400 ms and shows every page on its bar (a processing window of one
# page), so that page progress is there to watch.
engine_yaml=""
if [ "$engine_kind" = standin ]; then
  engine="mineru"
  if ! command -v mineru >/dev/null; then
    engine="$root/build/mineru-standin"
    echo "   engine: the stand-in MinerU ($engine); put a real mineru on PATH to use it instead"
  else
    echo "   engine: $(command -v mineru)"
  fi
else
  engine="$root/build/tools/mineru-published/mineru"
  emulator_env="    MINERU_EMU_PAGE_DELAY_MS: \"400\"
    MINERU_PROCESSING_WINDOW_SIZE: \"1\""
  if [ "$engine_kind" = published ]; then
    echo "   engine: the published MinerU's emulator in CLI mode ($engine)"
    engine_yaml="  environment:
$emulator_env"
  else
    api_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{process.stdout.write(String(s.address().port));s.close();})')
    echo "== starting the emulated mineru-api on 127.0.0.1:$api_port (log: $demo/mineru-api.log)"
    MINERU_EMU_PAGE_DELAY_MS=400 MINERU_PROCESSING_WINDOW_SIZE=1 MINERU_EMU_MODEL_LOAD_MS=1500 \
      "$root/build/tools/mineru-published/mineru-api" --host 127.0.0.1 --port "$api_port" \
      >"$demo/mineru-api.log" 2>&1 </dev/null &
    api_pid=$!
    # It answers 503 while it loads its models; the agent starts once it is healthy.
    for _ in $(seq 1 100); do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$api_port/health")" = 200 ] && break
      sleep 0.1
    done
    echo "   engine: the published MinerU's emulator in API mode ($engine --api-url http://127.0.0.1:$api_port)"
    engine_yaml="  api_url: http://127.0.0.1:$api_port"
  fi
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
$engine_yaml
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
