#!/usr/bin/env bash
# From Turn On to the radio's PTT and to the first sound, on the real
# program keying an emulated Kenwood-style radio (model 2031) on a
# pseudo-terminal, with a private PulseAudio:
#   bench/cat_delay.sh [rounds] [kinds]   (after ./test.sh has built build/)
# Radios: one that answers at once, one whose answers come 60 ms late, one
# that obeys but never answers, and none (a radio value that fails at the
# start, so the sound waits for nothing). The PTT moment is when the radio
# took the command (its own log, on the monotonic clock); the sound's is
# when the first sample reached the capture of the sink's monitor (parec at
# 5 ms, each read timed), so sound figures include the capture's few ms.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"
kinds="${2:-prompt late silent none}"
sonvex="$top/build/sonvex"
tools="$top/build/tests"
emulator="$top/tests/hamlib/radio_emulator.py"
[ -x "$sonvex" ] && [ -x "$tools/timed_read" ] || { echo "build first: ./test.sh" >&2; exit 1; }

work="$(mktemp -d /tmp/sonvex-cat-delay.XXXXXX)"
player_pid="" capture_pid="" parec_pid="" emulator_pid="" server_dir="" server_kind=""
cleanup() {
  [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null || true
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null || true
  [ -n "$parec_pid" ] && kill "$parec_pid" 2>/dev/null || true
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  stop_server
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  [ "${KEEP_WORK:-0}" = 1 ] && echo "work folder: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
say() { echo "cat_delay.sh: $*" >&2; }
. "$top/bench/servers.sh"
. "$top/scripts/find_window.sh"
DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { say "no display: Xvfb did not start"; exit 1; }
export DISPLAY

now() { "$tools/timed_read" now; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 1e6 }'; }

# start_radio: a fresh emulated radio, told what to do through a pipe.
start_radio() {
  [ -f "$work/radio.log" ] && mv "$work/radio.log" "$work/radio.log.$RANDOM"
  rm -f "$work/radio.in" "$work/radio.out"
  mkfifo "$work/radio.in"
  python3 "$emulator" kenwood "$work/radio" "$work/radio.log" <"$work/radio.in" >"$work/radio.out" &
  emulator_pid=$!
  exec 3>"$work/radio.in"
  for _ in $(seq 100); do grep -q '^ready' "$work/radio.out" 2>/dev/null && break; sleep 0.05; done
}
stop_radio() {
  echo quit >&3 || true
  exec 3>&-
  wait "$emulator_pid" 2>/dev/null || true
  emulator_pid=""
}
radio() { echo "$*" >&3; sleep 0.1; }

# round KIND: one fresh program; prints "ptt_ms sound_ms" (ptt "-" without a radio).
round() {
  local kind="$1" value run t_on box win
  run="$work/run.$RANDOM"; mkdir -p "$run"
  start_radio
  [ "$kind" = late ] && radio lag 60
  value="hamlib:2031:$work/radio"
  [ "$kind" = none ] && value="rigctld:127.0.0.1:9"
  printf '"nocall"\r\n"1000"\r\n"1100"\r\n"1000"\r\n"100"\r\n"%s"\r\n' "$value" >"$run/sonvex_prefs.set"
  mkfifo "$run/fifo.raw"
  parec -d "$sink.monitor" --rate=22050 --channels=1 --format=s16le --raw --latency-msec=5 2>/dev/null >"$run/fifo.raw" &
  parec_pid=$!
  # Through a named pipe, so that parec's own pid is known.
  "$tools/timed_read" record "$run/capture.raw" "$run/times" <"$run/fifo.raw" &
  capture_pid=$!
  sleep 0.5
  (cd "$run" && exec "$sonvex") >/dev/null 2>&1 &
  player_pid=$!
  if [ "$kind" = none ]; then
    box="$(find_window '^Comport$')"
    xdotool windowfocus --sync "$box" key Return
  fi
  win="$(find_window '^Sonvex$')"
  sleep 1   # the radio opened
  [ "$kind" = silent ] && radio mute
  xdotool windowfocus --sync "$win"
  t_on="$(now)"; xdotool key space
  sleep 4   # an idle null sink may start a new stream late
  # A box ("The radio stopped answering") may hold the focus: the program
  # is ended by its signal then.
  xdotool windowfocus --sync "$win" key Escape 2>/dev/null || true
  for _ in $(seq 60); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.05; done
  kill -TERM "$player_pid" 2>/dev/null || true
  for _ in $(seq 60); do kill -0 "$player_pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  player_pid=""
  sleep 0.3
  kill "$parec_pid" 2>/dev/null || true; wait "$parec_pid" 2>/dev/null || true; parec_pid=""
  wait "$capture_pid" 2>/dev/null || true; capture_pid=""
  stop_radio
  local sound ptt="-" before
  # Only sound captured after the click counts (a box's beep may come before).
  before="$(awk -v t="$t_on" '$1 < t { n = $2 } END { print n + 0 }' "$run/times")"
  sound="$(od -An -v -td2 -w2 "$run/capture.raw" | awk -v from="$before" 'NR > from && $1 != 0 { print NR - 1; exit }' || true)"
  [ -n "$sound" ] || { say "round $kind: no sound captured"; echo "$ptt never"; return 0; }
  if [ "$kind" != none ]; then
    ptt="$(awk -v t="$t_on" '$2 == "ptt" && $3 == 1 && $1 * 1e6 >= t { printf "%.1f", ($1 * 1e6 - t) / 1e6; exit }' "$work/radio.log")"
    [ -n "$ptt" ] || ptt=never
  fi
  echo "$ptt $(ms "$("$tools/timed_read" moment "$run/times" "$sound")" "$t_on")"
}

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r); $rounds rounds"
start_server pulseaudio "$work/server" || exit 1
pactl load-module module-null-sink sink_name=sonvex_exact rate=22050 channels=1 format=s16le norewinds=1 >/dev/null
pactl set-default-sink sonvex_exact
sink=sonvex_exact
median() { grep -E '^-?[0-9]' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for kind in $kinds; do
  : >"$work/$kind"
  for _ in $(seq "$rounds"); do round "$kind" >>"$work/$kind"; done
  echo "$kind radio (ms): Turn On to PTT $(awk '{ print $1 }' "$work/$kind" | paste -sd' ')," \
    "to sound $(awk '{ print $2 }' "$work/$kind" | paste -sd' ');" \
    "medians $(awk '{ print $1 }' "$work/$kind" | median) and $(awk '{ print $2 }' "$work/$kind" | median)"
done
