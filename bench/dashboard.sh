#!/usr/bin/env bash
# Local dashboard and idle cost: the agent registered with the development pool and given no work,
# a 5,000-record history, then
#   - its CPU time and RSS over IDLE_SECONDS (default 60) of doing nothing but heartbeats and polls;
#   - wrk against /api/snapshot for 10 s, beside nginx serving the same snapshot bytes from a file.
# Prints a Markdown table. Needs 127.0.0.1:18089 free.
#   BUILD_DIR=build IDLE_SECONDS=60 bench/dashboard.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
idle_seconds=${IDLE_SECONDS:-60}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "installing $tool" >&2; apt-get install -y -q --no-install-recommends "$tool" >/dev/null; }
done
cmake --build "$build_dir" --target inkfold-agent mineru-standin >/dev/null
build_dir=$(cd "$build_dir" && pwd)
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use; the agent's dashboard needs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-dashboard-bench.XXXXXX")
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  scripts/dev-pool.sh stop "$work/pool" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/dev-pool.sh start "$work/pool" >/dev/null
field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/pool/pool.json" "$1"; }

mkdir -p "$work/agent"
(umask 077 && field join_token >"$work/agent/join.token")
# 5,000 records over the last 40 days, as many as the history keeps.
node -e '
  const now = Date.now(), out = [];
  for (let i = 0; i < 5000; i++) {
    const end = now - Math.floor(i * 40 * 86400000 / 5000), failed = i % 7 === 3;
    const r = { assignment_id: `a-${String(i).padStart(8, "0")}-4b7d-9c1e`, task_id: `t-${i}`,
                filename: `季度报告-${i}.pdf`, status: failed ? "failed" : "completed" };
    if (failed) r.error_code = "mineru_failed";
    Object.assign(r, { started_at: end - 42000, completed_at: end, duration_ms: 42000 });
    out.push(r);
  }
  require("fs").writeFileSync(process.argv[1], JSON.stringify(out), { mode: 0o600 });
' "$work/agent/agent-history.json"
cat >"$work/agent/agent.yaml" <<YAML
server_url: $(field coordinator_url)
allow_insecure_http: true
join_token_file: join.token
node_name: bench-node
engine:
  command: $build_dir/mineru-standin
YAML
NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 "$build_dir/inkfold-agent" run -config "$work/agent/agent.yaml" \
  >"$work/agent/agent.log" 2>&1 </dev/null &
agent_pid=$!
for _ in $(seq 1 100); do
  curl -sf -o "$work/snapshot.json" http://127.0.0.1:18089/api/snapshot && break
  sleep 0.1
done
[ -s "$work/snapshot.json" ] || { echo "the dashboard did not answer" >&2; cat "$work/agent/agent.log" >&2; exit 1; }

# Let start-up (engine detection, registration, first heartbeat) settle before measuring.
sleep 5
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped:" >&2; cat "$work/agent/agent.log" >&2; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent_pid/status"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
peak_idle=0
for _ in $(seq 1 "$idle_seconds"); do
  sleep 1
  rss=$(status VmRSS)
  [ "$rss" -gt "$peak_idle" ] && peak_idle=$rss
done
t1=$(ticks)
idle_rss=$(status VmRSS)
idle_anon=$(status RssAnon)
idle_file=$(status RssFile)
threads=$(status Threads)
idle_pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$agent_pid/smaps_rollup")
# Resident pages of each mapped file (the program and its shared libraries), without the pages
# the process has written to (relocations, data), which count as RssAnon.
file_rss=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} /^Rss:/ {rss[name] += $2} /^Anonymous:/ {anon[name] += $2}
  END {for (n in rss) if (n ~ /^\//) print rss[n] - anon[n], n}' "/proc/$agent_pid/smaps" | sort -rn)

# The reference: nginx serving the snapshot bytes from a file, one worker like the agent's server.
mkdir -p "$work/nginx/www"
cp "$work/snapshot.json" "$work/nginx/www/snapshot.json"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:18090; root $work/nginx/www; default_type application/json; }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

bench() {  # url -> "requests/s p99"
  wrk -t2 -c16 -d10s --latency "$1" | awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {p99 = $2}
    END {print rps, p99}'
}
read -r agent_rps agent_p99 < <(bench http://127.0.0.1:18089/api/snapshot)
read -r nginx_rps nginx_p99 < <(bench http://127.0.0.1:18090/snapshot.json)
after_rss=$(status VmRSS)

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); $(nginx -v 2>&1 | cut -d' ' -f3); snapshot $(stat -c %s "$work/snapshot.json") bytes"
echo
echo "| Measurement | Agent | Reference | Ratio | Reference tool | Target |"
echo "|---|---:|---:|---:|---|---|"
awk -v a="$agent_rps" -v b="$nginx_rps" 'BEGIN {printf "| /api/snapshot, 5,000-record history, 16 connections | %.0f req/s | %.0f req/s | %.2fx | nginx, same bytes from a file | |\n", a, b, a / b}'
echo "| p99 latency | $agent_p99 | $nginx_p99 | | wrk --latency | |"
awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {printf "| idle CPU over %d s | %.3f %% of one core | | | /proc/PID/stat utime+stime | < 0.5 %% |\n", s, 100 * d / hz / s}'
awk -v r="$idle_rss" -v p="$peak_idle" 'BEGIN {printf "| idle RSS (end / peak of the idle minute) | %.1f / %.1f MiB | | | VmRSS | < 12 MiB |\n", r / 1024, p / 1024}'
awk -v a="$idle_anon" -v f="$idle_file" 'BEGIN {printf "| of which written pages (heap, stacks, the libraries\047 relocated data) / mapped files (code of the program and its libraries) | %.1f / %.1f MiB | | | RssAnon / RssFile | |\n", a / 1024, f / 1024}'
awk -v p="$idle_pss" 'BEGIN {printf "| idle RSS with shared pages divided among the processes mapping them | %.1f MiB | | | Pss (smaps_rollup) | |\n", p / 1024}'
awk -v r="$after_rss" 'BEGIN {printf "| RSS after the wrk runs | %.1f MiB | | | VmRSS | |\n", r / 1024}'
echo "| threads while idle | $threads | | | /proc/PID/status | |"
echo
echo "Mapped files resident at the end of the idle minute (RssFile by file, /proc/PID/smaps):"
echo
echo "| File | Resident |"
echo "|---|---:|"
echo "$file_rss" | head -n 10 | awk '{n = split($2, p, "/"); printf "| %s | %d KiB |\n", p[n], $1}'
echo "$file_rss" | tail -n +11 | awk '{s += $1; c++} END {printf "| %d other libraries | %d KiB |\n", c, s}'
echo "$file_rss" | awk '{s += $1} END {printf "| all | %.1f MiB |\n", s / 1024}'
