#!/usr/bin/env bash
# The cost of the steady tone on PipeWire, by route, beside plain players:
#   bench/pipewire_compare.sh [seconds] [rounds]   (after ./test.sh has built build/)
# Each player on a fresh private PipeWire (tests/pipewire_server.sh, its null
# sink the default) for the given seconds (20 by default), the players taken
# in turn in each of the rounds (2 by default): the program on PipeWire's own
# stream, the program on the pulse route (PipeWire's socket hidden from it),
# sox through the pulse server, pacat at the pulse route's 100 ms, a bare
# libpulse client at the program's buffer and requests, and pw-cat at its
# default latency and at the program's 25 ms quantum (bench/players.sh).
# Prints CPU time (every thread of player and server), wake-ups a second
# (context switches of every thread) and peak memory, each round and the
# medians, with the native stream's ratios to each; then the keying and the
# control delays on both routes.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
rounds="${2:-2}"
sonvex="$top/build/sonvex"
[ -x "$sonvex" ] || { echo "build first: ./test.sh" >&2; exit 1; }
. "$top/scripts/setup.sh"
sonvex_install_missing sox libsox-fmt-pulse pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber \
  dbus-daemon xvfb xdotool x11-utils >/dev/null

work="$(mktemp -d /tmp/sonvex-pwcompare.XXXXXX)"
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
say() { echo "pipewire_compare.sh: $*" >&2; }

DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { say "no display: Xvfb did not start"; exit 1; }
export DISPLAY
. "$top/bench/servers.sh"
. "$top/scripts/find_window.sh"

. "$top/bench/players.sh"

mkdir -p "$work/run"
make_sines
players="${SONVEX_PW_PLAYERS:-sonvex-native sonvex-pulse sox pacat minimal pw-cat pw-cat-25ms}"
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "PipeWire $(pipewire --version | awk '/Linked/ { print $NF }'), $rounds rounds of $seconds s"
measure_rounds pipewire "$rounds" $players || exit 1

# Keying on both routes (the end-to-end keying cases, idle and loaded) and the
# delays from a control to the ear on each (SONVEX_PW_CONSTRAINTS=0 leaves them out).
[ "${SONVEX_PW_CONSTRAINTS:-1}" = 0 ] && exit 0
audio_check="$top/build/tests/audio_check"
"$top/tests/pipewire_server.sh" start "$work/keying-pw" >/dev/null || { say "PipeWire did not start"; exit 1; }
echo
echo "Keying: worst mark / gap error in ms (goal: within 4 ms)"
for route in pipewire-pulse pipewire-native; do
  : >"$work/keying"
  (. "$work/keying-pw/env" && SONVEX_TEST_PIPEWIRE="$work/keying-pw" SONVEX_KEYING_TABLE="$work/keying" \
    bash "$top/tests/e2e/keying.sh" "$sonvex" "$audio_check" "$route") >"$work/keying.log" 2>&1 || true
  sed 's/^/  /' "$work/keying"
  grep -h 'neither carrier nor mark' "$work/keying.log" | sed "s/^/  $route: /" || true
done
"$top/tests/pipewire_server.sh" stop "$work/keying-pw" || true
for route in pulse native; do
  echo
  echo "Control delays on the $route route:"
  if [ "$route" = native ]; then export SONVEX_PIPEWIRE_NATIVE=1; else export SONVEX_PIPEWIRE_NATIVE=0; fi
  bash "$top/bench/control_delay.sh" 5 pipewire | sed 's/^/  /'
done
