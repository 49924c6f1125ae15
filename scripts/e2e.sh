#!/usr/bin/env bash
# End-to-end test: the agent executable with the stand-in engine, and with the emulator of the
# published MinerU, against the development pool (coordinator + s3rver), on 127.0.0.1 only. Runs in
# a network namespace of its own when the machine allows one, so that the dashboard's fixed port and
# the pool's ports meet nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
BUILD_TARGETS="inkfold-agent mineru-standin mineru-published" scripts/build.sh >/dev/null
scripts/dev-pool.sh deps
export INKFOLD_AGENT="$PWD/$build_dir/inkfold-agent" INKFOLD_STANDIN="$PWD/$build_dir/mineru-standin" \
  INKFOLD_PUBLISHED_MINERU="$PWD/$build_dir/tools/mineru-published/mineru"
run=(timeout --kill-after=15 420 node --test --test-reporter=tap tools/dev-coordinator/test/pool.test.js
  tools/dev-coordinator/test/e2e.test.js)
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' e2e "${run[@]}"
fi
echo "note: no private network namespace here; using the machine's loopback (port 18089 must be free)"
exec "${run[@]}"
