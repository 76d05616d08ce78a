#!/usr/bin/env bash
# From a control to the ear, on the real program and a private server:
#   bench/control_delay.sh [rounds] [servers]   (after ./test.sh has built build/)
# For each server ("pulseaudio pipewire" by default; PipeWire through its
# pulse server) and each round (5 by default), a fresh program in a fresh
# folder: exec to its first window (the Comport box), Turn On to the first
# sound, a click on the frequency bar's right arrow to the first changed
# sample, and Turn Off to the silence. A sample's moment is when it reached
# the capture of the sink's monitor (parec at 5 ms, each read timed), so each
# figure includes the capture's own few ms. Prints each round and the medians.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"
servers="${2:-pulseaudio pipewire}"
sonvex="$top/build/sonvex"
tools="$top/build/tests"
[ -x "$sonvex" ] && [ -x "$tools/timed_read" ] && [ -x "$tools/audio_check" ] || { echo "build first: ./test.sh" >&2; exit 1; }

work="$(mktemp -d /tmp/sonvex-delay.XXXXXX)"
player_pid="" capture_pid="" reader_pid="" server_dir="" server_kind=""
cleanup() {
  [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null || true
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null || true
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null || true
  stop_server
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "control_delay.sh: $*" >&2; }
. "$top/bench/servers.sh"
. "$top/scripts/find_window.sh"
DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { say "no display: Xvfb did not start"; exit 1; }
export DISPLAY
PROBE="$tools/layout_probe"
read -r _ _ bx by bw bh < <("$PROBE" 2>/dev/null | grep '^control 1 1000 ' | cut -d' ' -f2-)

now() { "$tools/timed_read" now; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 1e6 }'; }
# moment_of INDEX: when capture sample INDEX reached the capture.
moment_of() { "$tools/timed_read" moment "$run/times" "$1"; }
first_sound() { od -An -v -td2 -w2 "$run/capture.raw" | awk '$1 != 0 { print NR - 1; exit }' || true; }

# round WHAT: one fresh program; WHAT is "bar" or "off". Prints
# "start_ms on_ms delay_ms".
round() {
  run="$work/run.$RANDOM"; mkdir -p "$run"
  # Through a fifo, so that both pids are ours to end (a pipeline gives only the last).
  mkfifo "$run/pcm"
  "$tools/timed_read" record "$run/capture.raw" "$run/times" <"$run/pcm" &
  reader_pid=$!
  parec -d "$sink.monitor" --rate=22050 --channels=1 --format=s16le --raw --latency-msec=5 2>/dev/null >"$run/pcm" &
  capture_pid=$!
  sleep 0.5
  local t0 t1 ton tact box win
  t0="$(now)"
  (cd "$run" && exec "$sonvex") >/dev/null 2>&1 &
  player_pid=$!
  for _ in $(seq 2000); do
    box="$(xdotool search --onlyvisible --name '^Comport$' 2>/dev/null | head -1 || true)"
    [ -n "$box" ] && break
    sleep 0.002
  done
  t1="$(now)"
  xdotool windowfocus --sync "$box" key Return
  win="$(find_window '^Sonvex$')"
  xdotool windowfocus --sync "$win"
  ton="$(now)"; xdotool key space
  sleep 2.5
  if [ "$1" = bar ]; then
    xdotool mousemove --window "$win" $((bx + bw - 4)) $((by + bh / 2))
    tact="$(now)"; xdotool click 1
  else
    tact="$(now)"; xdotool key space
  fi
  sleep 1
  xdotool key Escape
  for _ in $(seq 100); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.05; done
  player_pid=""
  sleep 0.3
  kill "$capture_pid" 2>/dev/null || true
  wait "$capture_pid" "$reader_pid" 2>/dev/null || true; capture_pid=""; reader_pid=""
  local sound changed
  sound="$(first_sound)"
  changed="$("$tools/audio_check" departs "$run/capture.raw")" || { say "no change found in the capture"; return 1; }
  local delay
  delay="$(ms "$(moment_of "$changed")" "$tact")"
  # The tone must be steady up to the action: a departure before it is a gap
  # (in the sound or in the capture), not a delay.
  case "$delay" in -*) say "round $1: the tone departed from the steady tone ${delay#-} ms before the action" ;; esac
  echo "$(ms "$t1" "$t0") $(ms "$(moment_of "$sound")" "$ton") $delay"
}

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r); $rounds rounds"
for kind in $servers; do
  start_server "$kind" "$work/server-$kind" || exit 1
  # An idle null sink renders far ahead into its monitor and a new stream
  # rewinds it, which the monitor does not show: a sink that never rewinds
  # gives the capture the moment each sample is played.
  if [ "$kind" = pulseaudio ]; then
    pactl load-module module-null-sink sink_name=sonvex_exact rate=22050 channels=1 format=s16le norewinds=1 >/dev/null
    pactl set-default-sink sonvex_exact
    sink=sonvex_exact
  else
    sink=sonvex_null
  fi
  : >"$work/bar"; : >"$work/off"
  for r in $(seq "$rounds"); do
    round bar >>"$work/bar"
    round off >>"$work/off"
  done
  stop_server
  echo
  echo "$kind (ms; the capture adds its own few ms):"
  paste "$work/bar" "$work/off" | awk '
    { start[NR] = $1; on[NR] = $2; bar[NR] = $3; start[NR + 1000] = $4; on[NR + 1000] = $5; off[NR] = $6
      printf "  round %d: exec to first window %s and %s, Turn On to sound %s and %s, bar move heard %s, Turn Off silent %s\n",
             NR, $1, $4, $2, $5, $3, $6 }'
  for f in bar off; do awk -v f="$f" '{ print $3 }' "$work/$f"; done >/dev/null
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
  echo "  medians: exec to first window $(cat "$work/bar" "$work/off" | awk '{ print $1 }' | median)," \
    "Turn On to sound $(cat "$work/bar" "$work/off" | awk '{ print $2 }' | median)," \
    "bar move heard $(awk '{ print $3 }' "$work/bar" | median) (range $(awk '{ print $3 }' "$work/bar" | sort -n | sed -n '1p;$p' | paste -sd-))," \
    "Turn Off silent $(awk '{ print $3 }' "$work/off" | median) (range $(awk '{ print $3 }' "$work/off" | sort -n | sed -n '1p;$p' | paste -sd-))"
done
