#!/usr/bin/env bash
# The cost of the steady tone beside plain players of the same sine, and the
# keying accuracy, on private servers of its own.
#   bench/compare.sh [seconds] [servers] [rounds]   (after ./test.sh has built build/)
# For each server ("pulseaudio pipewire" by default; on PipeWire the program
# takes its own stream, the others its pulse server; bench/pipewire_compare.sh
# has both of the program's routes), each player on a fresh null sink for the given seconds (20
# by default), the players taken in turn in each of the rounds (2 by
# default): the program playing the default tone, sox synthesising the same
# sine, pacat playing it from a file at the program's 100 ms, and a bare
# libpulse client at the program's buffer and requests (bench/minimal). Prints
# CPU time (every thread of player and server), wake-ups a second (context
# switches of every thread) and peak memory, each round and the medians, with
# the program's ratios to each. Then the worst keying errors at DotLength 100,
# 50, 20 and 10 ms, idle and with every core busy, on each server and route
# (the end-to-end keying cases), and last the delays from a control to the ear
# (bench/control_delay.sh).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
servers="${2:-pulseaudio pipewire}"
rounds="${3:-2}"
sonvex="$top/build/sonvex"
audio_check="$top/build/tests/audio_check"
[ -x "$sonvex" ] && [ -x "$audio_check" ] && [ -x "$top/build/bench/minimal_client" ] ||
  { echo "build first: ./test.sh" >&2; exit 1; }
. "$top/scripts/setup.sh"
sonvex_install_missing sox libsox-fmt-pulse pulseaudio pulseaudio-utils pipewire pipewire-pulse \
  pipewire-bin wireplumber dbus-daemon xvfb xdotool x11-utils >/dev/null

work="$(mktemp -d /tmp/sonvex-compare.XXXXXX)"
player_pid=""
server_dir=""
server_kind=""
cleanup() {
  [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null || true
  stop_server
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "compare.sh: $*" >&2; }

DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { say "no display: Xvfb did not start"; exit 1; }
export DISPLAY

. "$top/bench/servers.sh"
. "$top/scripts/find_window.sh"
. "$top/bench/players.sh"

mkdir -p "$work/run"
make_sines
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$rounds rounds of $seconds s"
for kind in $servers; do
  if [ "$kind" = pulseaudio ]; then version="PulseAudio $(pulseaudio --version | awk '{ print $2 }')"
  else version="PipeWire $(pipewire --version | awk '/Linked/ { print $NF }') (the program on its own stream, the others through the pulse server)"; fi
  echo
  echo "$version, each player on its own null sink:"
  measure_rounds "$kind" "$rounds" ${SONVEX_COMPARE_PLAYERS:-sonvex sox pacat minimal} || exit 1
done

# The keying table: the end-to-end keying cases on one server of each kind
# (SONVEX_COMPARE_KEYING=0 leaves it out; SONVEX_COMPARE_PLAYERS="sonvex"
# measures the program alone).
[ "${SONVEX_COMPARE_KEYING:-1}" = 0 ] && exit 0
echo
start_server pulseaudio "$work/keying-pa" || exit 1
pa_server="$PULSE_SERVER"; pa_dir="$server_dir"; server_dir=""
if "$top/tests/pipewire_server.sh" start "$work/keying-pw" >/dev/null; then
  export SONVEX_TEST_PIPEWIRE="$work/keying-pw"
else
  say "PipeWire did not start: keying on PulseAudio only"
fi
kservers=(pulseaudio)
[ -n "${SONVEX_TEST_PIPEWIRE:-}" ] && kservers+=(pipewire-native pipewire-pulse)
export PULSE_SERVER="$pa_server"
SONVEX_KEYING_TABLE="$work/keying" bash "$top/tests/e2e/keying.sh" "$sonvex" "$audio_check" "${kservers[@]}" \
  >"$work/keying.log" 2>&1 || true
"$top/tests/pulse_server.sh" stop "$pa_dir" || true
"$top/tests/pipewire_server.sh" stop "$work/keying-pw" || true
echo "Keying: worst mark / gap error in ms against the timer rules (goal: within 4 ms)"
awk '
  /: a gap in the tone/ { gap[$1 " " $2] = 1; next }
  {
    key = $1 " " $2 " " substr($3, 1, length($3) - 1); mark[key] = $7; gapv[key] = $12
    if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
  }
  END {
    split("100 50 20 10", dots, " ")
    printf "  %-10s", "DotLength"
    for (j = 1; j <= n; j++) printf " %-22s %-22s", order[j] " idle", order[j] " loaded"
    printf "\n"
    for (i = 1; i <= 4; i++) {
      printf "  %-10s", dots[i]
      for (j = 1; j <= n; j++) for (l = 0; l < 2; l++) {
        s = order[j]; k = s " " dots[i] " " (l ? "loaded" : "idle")
        v = (k in mark) ? mark[k] " / " gapv[k] : "-"
        if ((s " " dots[i]) in gap) v = v " gap"
        printf " %-22s", v
      }
      printf "\n"
    }
  }' "$work/keying"
grep -q . "$work/keying" || { say "no keying results; the log follows"; cat "$work/keying.log"; }
# Where the errors beyond the goal fell: each run with its moment in the capture.
awk '/^== / { head = $0; next }
     /<-- beyond the tolerance|neither carrier nor mark/ { if (head != "") { print "  " head; head = "" } print "    " $0 }' \
  "$work/keying.log"

# From a control to the ear, exec to the first window, on both servers.
echo
bash "$top/bench/control_delay.sh" 5 "$servers"
