#!/usr/bin/env bash
# Photographs the agent's tray icon with its menu opened, under the X display in $DISPLAY where an
# agent started by Wine is running (scripts/windows-test.sh does that):
#   scripts/windows-tray-shot.sh OUT.png
# Without a notification area on the X side, Wine shows tray icons in a small window of its own;
# a right click on the icon there opens the agent's menu.
set -euo pipefail
out=$1
window=""
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name 'Wine System Tray' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "no Wine tray window on $DISPLAY" >&2
  exit 1
fi
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT
# A right click on the first icon (Wine draws them from the window's left edge).
xdotool mousemove --sync $((X + 8)) $((Y + HEIGHT / 2))
sleep 0.5
xdotool click 3
sleep 1.5
import -window root "$out.full.png"
xdotool key Escape  # close the menu again
# The tray window and the menu that opens over it, without the empty rest of the screen.
convert "$out.full.png" -crop $((X + 400))x$((Y + 130))+0+0 +repage "$out"
rm -f "$out.full.png"
echo "== tray screenshot: $out"
