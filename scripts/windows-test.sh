#!/usr/bin/env bash
# Proves the cross-built Windows executable under Wine (run scripts/windows-build.sh first):
#   1. the unit test suite (inkfold_tests.exe);
#   2. `check` and `run` against the development pool on 127.0.0.1 with the stand-in engine built
#      for Windows, one real assignment end to end, from a data folder whose name holds Chinese
#      characters and a space; then Ctrl+C (SIGINT to the Wine process) through the console
#      control handler, which must end the agent cleanly with exit code 0;
#   3. input sent to the Xvfb display (xdotool, over Wine's tray window) reaches GetLastInputInfo:
#      the agent, set to pause_when.user_active, pauses with reason "user_active";
#   4. a screenshot of the tray icon's opened menu under Xvfb, paused, with its pause entries
#      (build-win/tray-menu.png; copied to docs/ by hand when it changes).
# One wineserver serves the whole run and is stopped at the end, with Xvfb and the pool.
# Extra arguments go to the test binary (for example --gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build-win}
"$root/scripts/deps.sh" windows

export WINEPREFIX=${INKFOLD_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/inkfold-agent/wine}
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
# Wine reads the arguments and file names of the Unix side in the locale's character set.
export LC_ALL=C.UTF-8
# Debian's 64-bit loader itself (the `wine` wrapper only adds a note about the missing 32-bit half).
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)

run=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-wine.XXXXXX")
xvfb_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  "$root/scripts/dev-pool.sh" stop "$run/pool" >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

# A display of our own for the tray (and for Wine, which wants one for any window).
for n in $(seq 91 120); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

start=$(date +%s)
if [ ! -f "$WINEPREFIX/.inkfold-ready" ]; then
  # The prefix, made once (about a minute on a loaded machine); its wineserver ends with it.
  wineboot -i >/dev/null 2>&1
  # Menus and tooltips use Tahoma, which has no Chinese: let a CJK font take its place.
  "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'MS Shell Dlg' /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.inkfold-ready"
fi
# Stays until `wineserver -k`, so each start below takes a fraction of a second (one that already
# serves this prefix is kept: a second one would refuse to start).
wineserver -p 2>/dev/null || true
echo "== Wine ready in $(($(date +%s) - start)) s ($("$wine" --version))"

winpath() { winepath -w "$1" 2>/dev/null; }

# ---- 1. unit tests ----
# INKFOLD_WINE_UNIT_TESTS=0 leaves them out (for a quick end-to-end run by hand).
if [ "${INKFOLD_WINE_UNIT_TESTS:-1}" = 1 ]; then
  echo "== unit tests under Wine"
  start=$(date +%s)
  # Output to a file: processes Wine starts on the way (services, devices) keep a pipe open.
  status=0
  timeout --kill-after=10 900 "$wine" "$build_dir/inkfold_tests.exe" --gtest_brief=1 "$@" \
    >"$run/unit.log" 2>&1 </dev/null || status=$?
  cat "$run/unit.log"
  if [ "$status" -ne 0 ]; then
    # Wine's socket events can miss data on a loaded machine, which now and then holds a loopback
    # request back for seconds and fails a test with a tight time bound. Tests that failed get one
    # more run on their own; anything else (a time-out, a crash, a second failure) fails the step.
    # (The test binary writes its report in text mode: lines end in CR LF.)
    failed=$(tr -d '\r' <"$run/unit.log" |
      sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\)\([ ,].*\)\{0,1\}$/\1/p' | sort -u | paste -sd: -)
    if [ "$status" -eq 1 ] && [ -n "$failed" ]; then
      echo "== unit tests under Wine: a second run of $failed"
      status=0
      timeout --kill-after=10 300 "$wine" "$build_dir/inkfold_tests.exe" --gtest_brief=1 --gtest_filter="$failed" \
        >"$run/unit-again.log" 2>&1 </dev/null || status=$?
      cat "$run/unit-again.log"
      [ "$status" -eq 0 ] && echo "== passed on the second run (counted as flaky under Wine): $failed"
    fi
    [ "$status" -eq 0 ] || { echo "unit tests under Wine failed (exit $status)" >&2; exit 1; }
  fi
  echo "== unit tests passed in $(($(date +%s) - start)) s"
fi

# ---- 2. end to end against the development pool ----
echo "== end to end: check and run against the development pool"
pool=$run/pool
"$root/scripts/dev-pool.sh" start "$pool" --join-token wine-join-token --lease-seconds 30 >"$run/pool.json.line"
coordinator=$(node -e 'const l=require("fs").readFileSync(process.argv[1],"utf8");console.log(JSON.parse(l).coordinator_url)' "$run/pool.json.line")
data="$run/数据 目录 Inkfold"
mkdir -p "$data"
printf 'wine-join-token\n' >"$data/join.token"
cat >"$data/agent.yaml" <<YAML
server_url: $coordinator
allow_insecure_http: true
join_token_file: join.token
node_name: wine-node
poll_interval: 200ms
engine:
  command: '$(winpath "$build_dir/mineru-standin.exe")'
slots:
  mode: manual
  fixed: 1
pause_when:
  user_active: 30s
YAML
config_win=$(winpath "$data/agent.yaml")

"$wine" "$build_dir/inkfold-agent.exe" check -config "$config_win" >"$run/check.out"
cat "$run/check.out"
grep -q '2.5.4-standin' "$run/check.out" || { echo "check did not find the stand-in engine" >&2; exit 1; }

node tools/dev-coordinator/make-pdf.js "$run/report.pdf" "Quarterly report" "Second page: 完成" >/dev/null
submitted=$("$root/scripts/dev-pool.sh" cli --pool "$pool" submit "$run/report.pdf")
id=$(node -e 'console.log(JSON.parse(process.argv[1]).assignment_id)' "$submitted")

"$wine" "$build_dir/inkfold-agent.exe" run -config "$config_win" >"$run/agent.log" 2>&1 &
agent_pid=$!
if ! "$root/scripts/dev-pool.sh" cli --pool "$pool" wait "$id" --timeout 120; then
  echo "the assignment did not complete; agent log:" >&2
  cat "$run/agent.log" >&2
  "$root/scripts/dev-pool.sh" cli --pool "$pool" show "$id" >&2 || true
  exit 1
fi
"$root/scripts/dev-pool.sh" cli --pool "$pool" fetch "$id" --out "$run/results" >/dev/null
grep -rq "Quarterly report" "$run/results/$id" || { echo "results lack the document's text" >&2; exit 1; }
echo "== assignment $id completed; results fetched"
for _ in $(seq 1 50); do
  curl -fsS http://127.0.0.1:18089/api/snapshot >"$run/snapshot.json" 2>/dev/null && break
  sleep 0.2
done
grep -q '"total_completed":1' "$run/snapshot.json" || { echo "dashboard snapshot:" >&2; cat "$run/snapshot.json" >&2; exit 1; }
[ -f "$data/agent-state.json" ] && [ -f "$data/agent-history.json" ] || { echo "state or history missing" >&2; exit 1; }

# ---- 3. the owner's input pauses work ----
# Nothing was typed or moved on the display so far, so the assignment above ran. Now the pointer
# moves over Wine's tray window (Wine hears of input only over its own windows): the agent reads it
# through GetLastInputInfo and pauses for user_active.
echo "== input through Xvfb pauses work (user_active)"
tray_window=""
for _ in $(seq 1 100); do
  tray_window=$(xdotool search --onlyvisible --name 'Wine System Tray' 2>/dev/null | head -1 || true)
  [ -n "$tray_window" ] && break
  sleep 0.1
done
[ -n "$tray_window" ] || { echo "no Wine tray window on $DISPLAY" >&2; exit 1; }
count() { grep -c "$1" "$run/agent.log" || true; }
# Not paused now (a Wine that counts its own start as input pauses the agent for its first 30 s).
for _ in $(seq 1 80); do
  [ "$(count '"work paused"')" = "$(count '"work resumed"')" ] && break
  sleep 0.5
done
pauses_before=$(count '"reason":"user_active"')
eval "$(xdotool getwindowgeometry --shell "$tray_window")"  # X, Y, WIDTH, HEIGHT
paused=""
for i in $(seq 1 30); do
  xdotool mousemove --sync $((X + 2 + i % 4)) $((Y + HEIGHT / 2))
  if [ "$(count '"reason":"user_active"')" -gt "$pauses_before" ]; then paused=1; break; fi
  sleep 0.5
done
[ -n "$paused" ] || { echo "input on the display did not pause the agent; log:" >&2; cat "$run/agent.log" >&2; exit 1; }
echo "== paused for user_active after $i pointer moves"

# ---- 4. the tray and its menu ----
echo "== tray screenshot"
sleep 5  # one refresh period, so the menu shows the completed assignment and the pause
"$root/scripts/windows-tray-shot.sh" "$build_dir/tray-menu.png" || echo "warning: no tray screenshot taken" >&2

# ---- Ctrl+C ----
echo "== Ctrl+C through the console control handler"
kill -INT "$agent_pid"
status=0
for _ in $(seq 1 150); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "the agent did not stop within 15 s of Ctrl+C; log:" >&2
  cat "$run/agent.log" >&2
  exit 1
fi
wait "$agent_pid" || status=$?
agent_pid=""
if [ "$status" -ne 0 ]; then
  echo "the agent ended with exit code $status after Ctrl+C; log:" >&2
  cat "$run/agent.log" >&2
  exit 1
fi
echo "== agent stopped cleanly after Ctrl+C"
echo "== Windows tests passed"
