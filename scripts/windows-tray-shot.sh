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
# Keep the icon clear of the screen's edge, so the menu opens beside it.
xdotool windowmove --sync "$window" 40 40 || true
eval "$(xdotool getwindowgeometry --shell "$window")"
# Hover first (the tooltip), then a right click on the first icon.
xdotool mousemove --sync $((X + 12)) $((Y + HEIGHT / 2))
sleep 0.3
xdotool click 3
sleep 1.5
import -window root "$out.full.png"
# The tray window and the menu beside it, without the empty rest of the screen.
convert "$out.full.png" -crop 560x330+0+0 +repage "$out"
rm -f "$out.full.png"
echo "== tray screenshot: $out"
