#!/usr/bin/env bash
# Takes the README's pictures from the real binary under a private Xvfb: the
# window, and the box shown at start while no serial port is set.
#   scripts/screenshot.sh [FOLDER]   (default docs/)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$top/docs}")"
mkdir -p "$out"
sonvex="$top/build/sonvex"
[ -x "$sonvex" ] || { echo "build first: ./run.sh or ./test.sh" >&2; exit 1; }
work="$(mktemp -d /tmp/sonvex-shot.XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  rm -rf "$work"
}
trap cleanup EXIT
DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { echo "screenshot.sh: no display" >&2; exit 1; }
export DISPLAY
cd "$work"
"$sonvex" >/dev/null 2>&1 &
pid=$!
. "$top/scripts/find_window.sh"
box="$(find_window '^Comport$')"
sleep 0.3
import -window "$box" "$out/sonvex-comport-box.png"
xdotool windowfocus --sync "$box" key Return
win="$(find_window '^Sonvex$')"
sleep 0.3
import -window "$win" "$out/sonvex-window.png"
xdotool windowfocus --sync "$win" key Escape
ls "$out"/sonvex-*.png
