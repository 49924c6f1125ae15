#!/usr/bin/env bash
# The agent's memory at rest, for two builds in the same run: each registered with a fresh
# development pool, default intervals, no work, the 5,000-record history of bench/dashboard.sh,
# measured over IDLE_SECONDS (default 30) after start-up has settled.
#   BEFORE_AGENT   the reference build (default build-main/src/build/inkfold-agent)
#   AFTER_AGENT    the build measured (default $BUILD_DIR/inkfold-agent)
# Prints RSS (end and peak), Pss, the private part and the split into written pages and mapped
# files, the largest mapped files of each, and the idle CPU of each. Needs 127.0.0.1:18089 free.
#   BEFORE_AGENT=... IDLE_SECONDS=30 bench/idle_memory.sh
# PAUSE_RULES=1 compares one build with itself instead: "before" is the agent as configured by
# default, "after" the same agent with every pause rule on (a display under Xvfb for the input
# time, the battery, full screen, a list of 20 programs, a time window that does not hold now,
# suspend_running); both run with the same display. Neither pauses, so both poll as an idle agent.
#   PAUSE_RULES=1 IDLE_SECONDS=120 bench/idle_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
idle_seconds=${IDLE_SECONDS:-30}

cmake --build "$build_dir" --target inkfold-agent mineru-standin >/dev/null
build_dir=$(cd "$build_dir" && pwd)
after_agent=${AFTER_AGENT:-$build_dir/inkfold-agent}
before_agent=${BEFORE_AGENT:-build-main/src/build/inkfold-agent}
pause_rules=${PAUSE_RULES:-0}
[ "$pause_rules" = 1 ] && before_agent=$after_agent
for a in "$before_agent" "$after_agent"; do
  [ -x "$a" ] || { echo "error: no agent at $a (set BEFORE_AGENT / AFTER_AGENT)" >&2; exit 2; }
done
scripts/dev-pool.sh deps

if (exec 3<>/dev/tcp/127.0.0.1/18089) 2>/dev/null; then
  echo "error: 127.0.0.1:18089 is in use; the agent's dashboard needs it" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-idle-memory.XXXXXX")
agent_pid=""
xvfb_pid=""
stop_all() {
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  agent_pid=""
  scripts/dev-pool.sh stop "$work/pool" >/dev/null 2>&1 || true
}
trap 'stop_all; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# 5,000 records over the last 40 days, as many as the history keeps.
make_history() {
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
  ' "$1"
}

# Every pause rule on, none of them holding while the agent idles: no input for more than a second
# (a fresh Xvfb gets none), no program of the list, a one-minute window twelve hours from now.
pause_yaml=""
if [ "$pause_rules" = 1 ]; then
  for n in $(seq 131 160); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  sleep 1
  programs=$(for i in $(seq 1 20); do printf 'inkfold-bench-program-%d, ' "$i"; done)
  pause_yaml="pause_when:
  user_active: 1s
  full_screen: true
  on_battery: true
  programs: [${programs%, }]
  hours: \"$(date -d '+12 hours' +%H:%M)-$(date -d '+12 hours 1 minute' +%H:%M)\"
  suspend_running: true"
fi

# Measures one agent in this shell (so the exit trap knows it): writes "rss peak pss private anon
# file cpu-ticks" (memory in KiB) to $work/NAME.figures and its mapped files to $work/NAME.files.
# A third argument is added to the agent's configuration.
measure() {
  local agent=$1 files="$work/$2.files" more=${3:-}
  rm -rf "$work/pool" "$work/agent"
  scripts/dev-pool.sh start "$work/pool" >/dev/null
  field() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/pool/pool.json" "$1"; }
  mkdir -p "$work/agent"
  (umask 077 && field join_token >"$work/agent/join.token")
  make_history "$work/agent/agent-history.json"
  cat >"$work/agent/agent.yaml" <<YAML
server_url: $(field coordinator_url)
allow_insecure_http: true
join_token_file: join.token
node_name: bench-idle-memory-node
engine:
  command: $build_dir/mineru-standin
$more
YAML
  NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 "$agent" run -config "$work/agent/agent.yaml" \
    >"$work/agent/agent.log" 2>&1 </dev/null &
  agent_pid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null http://127.0.0.1:18089/api/snapshot && break
    sleep 0.1
  done
  # Start-up (engine detection, registration, first heartbeat) settles first.
  sleep 5
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped:" >&2; cat "$work/agent/agent.log" >&2; exit 1; }
  status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent_pid/status"; }
  local peak=0 rss ticks0
  ticks0=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
  for _ in $(seq 1 "$idle_seconds"); do
    sleep 1
    rss=$(status VmRSS)
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  awk '$1 == "Pss:" {pss = $2} $1 == "Private_Clean:" || $1 == "Private_Dirty:" {priv += $2}
    END {printf "%d %d ", pss, priv}' "/proc/$agent_pid/smaps_rollup" >"$work/rollup"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} /^Rss:/ {rss[name] += $2} /^Anonymous:/ {anon[name] += $2}
    END {for (n in rss) if (n ~ /^\//) print rss[n] - anon[n], n}' "/proc/$agent_pid/smaps" | sort -rn >"$files"
  local ticks=$(($(awk '{print $14 + $15}' "/proc/$agent_pid/stat") - ticks0))
  echo "$(status VmRSS) $peak $(cat "$work/rollup")$(status RssAnon) $(status RssFile) $ticks" >"$work/$2.figures"
  stop_all
}

measure "$before_agent" before
measure "$after_agent" after "$pause_yaml"
read -r b_rss b_peak b_pss b_priv b_anon b_file b_ticks <"$work/before.figures"
read -r a_rss a_peak a_pss a_priv a_anon a_file a_ticks <"$work/after.figures"

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); idle ${idle_seconds} s each, registered, default intervals, 5,000-record history"
if [ "$pause_rules" = 1 ]; then
  echo "Before: $before_agent as configured by default; after: the same with every pause rule on (DISPLAY=$DISPLAY, Xvfb)"
else
  echo "Before: $before_agent; after: $after_agent"
fi
echo
echo "| Measurement | Before | After | After / before | Source |"
echo "|---|---:|---:|---:|---|"
row() {
  awk -v m="$1" -v b="$2" -v a="$3" -v s="$4" 'BEGIN {printf "| %s | %.1f MiB | %.1f MiB | %.2fx | %s |\n", m, b / 1024, a / 1024, a / b, s}'
}
hz=$(getconf CLK_TCK)
awk -v b="$b_ticks" -v a="$a_ticks" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {
  bp = 100 * b / hz / s; ap = 100 * a / hz / s
  printf "| idle CPU (target < 0.5 %% of one core) | %.3f %% | %.3f %% | %s | /proc/PID/stat utime+stime |\n", bp, ap,
    (b > 0 ? sprintf("%.2fx", a / b) : "-")}'
row "idle RSS (end of the idle time)" "$b_rss" "$a_rss" "VmRSS"
row "idle RSS, peak of the idle time" "$b_peak" "$a_peak" "VmRSS each second"
row "Pss (shared pages divided among the processes mapping them)" "$b_pss" "$a_pss" "smaps_rollup"
row "private part (pages no other process maps)" "$b_priv" "$a_priv" "smaps_rollup Private_Clean + Private_Dirty"
row "written pages (heap, stacks, relocated data)" "$b_anon" "$a_anon" "RssAnon"
row "mapped files (code of the program and its libraries)" "$b_file" "$a_file" "RssFile"
for which in before after; do
  echo
  echo "Mapped files resident, $which (RssFile by file, /proc/PID/smaps):"
  echo
  echo "| File | Resident |"
  echo "|---|---:|"
  head -n 8 "$work/$which.files" | awk '{n = split($2, p, "/"); printf "| %s | %d KiB |\n", p[n], $1}'
  tail -n +9 "$work/$which.files" | awk '{s += $1; c++} END {printf "| %d other files | %d KiB |\n", c, s}'
  awk '{s += $1; c++} END {printf "| all %d files | %.1f MiB |\n", c, s / 1024}' "$work/$which.files"
done
