#!/usr/bin/env bash
# CPU time and peak memory of the real program while the tone plays.
#   bench/cpu_memory.sh [seconds]     (after ./test.sh or ./run.sh has built build/)
# Starts its own Xvfb and private PulseAudio null sink (and says so when either
# does not come up), plays the tone for the given time (30 s by default) and
# prints the program's CPU use over that time and its peak resident memory.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
sonvex="$top/build/sonvex"
[ -x "$sonvex" ] || { echo "build first: ./run.sh or ./test.sh" >&2; exit 1; }

work="$(mktemp -d /tmp/sonvex-bench.XXXXXX)"
sonvex_pid=""
cleanup() {
  [ -n "$sonvex_pid" ] && kill -9 "$sonvex_pid" 2>/dev/null || true
  "$top/tests/pulse_server.sh" stop "$work/pulse" || true
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  rm -rf "$work"
}
trap cleanup EXIT
# Both servers are checked to answer before the program starts.
DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { echo "cpu_memory.sh: no display" >&2; exit 1; }
export DISPLAY
"$top/tests/pulse_server.sh" start "$work/pulse" >/dev/null || { echo "cpu_memory.sh: no sound server" >&2; exit 1; }
export PULSE_SERVER="unix:$work/pulse/pulse/native"

cd "$work"
"$sonvex" >/dev/null 2>&1 &
sonvex_pid=$!
. "$top/scripts/find_window.sh"
box="$(find_window '^Comport$')"
xdotool windowfocus --sync "$box" key Return
win="$(find_window '^Sonvex$')"
xdotool windowfocus --sync "$win" key space
sleep 1

ticks="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$sonvex_pid/stat"; }
before="$(cpu)"
sleep "$seconds"
after="$(cpu)"
hwm="$(awk '/VmHWM/ {print $2}' "/proc/$sonvex_pid/status")"
rss="$(awk '/VmRSS/ {print $2}' "/proc/$sonvex_pid/status")"
xdotool windowfocus --sync "$win" key Escape
for _ in $(seq 100); do kill -0 "$sonvex_pid" 2>/dev/null || break; sleep 0.05; done
awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" -v h="$hwm" -v r="$rss" 'BEGIN {
  printf "tone for %d s: CPU %.2f s = %.2f%% of one core; peak resident %.1f MB (now %.1f MB)\n",
         s, (a - b) / t, 100 * (a - b) / t / s, h / 1024, r / 1024 }'
