#!/usr/bin/env bash
# The agent's main job on a sample configuration: builds, then runs `check` with the stand-in
# MinerU engine (or a real `mineru` when one is on PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
engine=mineru
if ! command -v mineru >/dev/null; then
  mkdir -p "$demo/bin"
  ln -s "$(pwd)/build/mineru-standin" "$demo/bin/mineru"
  export PATH="$demo/bin:$PATH"
fi
cat >"$demo/agent.yaml" <<YAML
server_url: https://coordinator.example.com
node_name: demo-node
engine:
  command: $engine
YAML
echo "== inkfold-agent check -config $demo/agent.yaml"
build/inkfold-agent check -config "$demo/agent.yaml"
