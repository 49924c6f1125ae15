#!/usr/bin/env bash
# The development pool (coordinator + S3-compatible store on 127.0.0.1) as a background service:
#   scripts/dev-pool.sh start DIR [serve options]   starts it, waits until it listens, prints its
#                                                   URLs as one JSON line (tokens are in DIR/pool.json)
#   scripts/dev-pool.sh stop DIR                    stops the pool started with DIR
#   scripts/dev-pool.sh cli ARGS...                 the pool's command line (see `cli --help`)
#   scripts/dev-pool.sh deps                        installs the tool's npm packages from the lock file
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool="$root/tools/dev-coordinator"

deps() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    "$root/scripts/deps.sh"
  fi
  # npm ci only when the installed tree is missing or older than the lock file.
  if [ ! -f "$tool/node_modules/.package-lock.json" ] || [ "$tool/package-lock.json" -nt "$tool/node_modules/.package-lock.json" ]; then
    (cd "$tool" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

case "${1:-}" in
  deps)
    deps
    ;;
  start)
    [ $# -ge 2 ] || { echo "usage: $0 start DIR [serve options]" >&2; exit 2; }
    deps
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
    shift 2
    rm -f "$dir/pool.json" "$dir/serve.out"
    # A process group of its own, so that stop ends everything it started.
    setsid node "$tool/cli.js" serve --dir "$dir" "$@" >"$dir/serve.out" 2>"$dir/serve.err" </dev/null &
    echo $! >"$dir/serve.pid"
    for _ in $(seq 1 600); do
      if [ -s "$dir/serve.out" ]; then
        cat "$dir/serve.out"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/serve.pid")" 2>/dev/null; then
        echo "dev pool did not start:" >&2
        cat "$dir/serve.err" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "dev pool did not start within 60 s" >&2
    kill -- "-$(cat "$dir/serve.pid")" 2>/dev/null || true
    exit 1
    ;;
  stop)
    [ $# -ge 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    pidfile="$2/serve.pid"
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$pidfile"
    ;;
  cli)
    shift
    exec node "$tool/cli.js" "$@"
    ;;
  *)
    echo "usage: $0 start DIR [options] | stop DIR | cli ARGS... | deps" >&2
    exit 2
    ;;
esac
