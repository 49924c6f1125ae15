#!/usr/bin/env bash
# Soak run (not part of the quick suite): 1,000 assignments with mixed outcomes through the
# development pool and one agent, then a report of descriptors, threads and RSS over the run and
# of anything left behind. Options go to tools/dev-coordinator/soak.js:
#   scripts/soak.sh [--assignments N] [--slots N] [--lease-seconds N] [--slow-page-ms N] [--keep]
# BUILD_DIR picks the build (default build). Runs in a network namespace of its own when the
# machine allows one, so the dashboard's fixed port meets nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
BUILD_DIR=$build_dir BUILD_TARGETS="inkfold-agent mineru-standin" scripts/build.sh >/dev/null
scripts/dev-pool.sh deps
export INKFOLD_AGENT="$PWD/$build_dir/inkfold-agent" INKFOLD_STANDIN="$PWD/$build_dir/mineru-standin"
run=(node tools/dev-coordinator/soak.js "$@")
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' soak "${run[@]}"
fi
echo "note: no private network namespace here; using the machine's loopback (port 18089 must be free)"
exec "${run[@]}"
