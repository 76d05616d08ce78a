#!/usr/bin/env bash
# The cost of the steady tone on PipeWire, by route, beside plain players:
#   bench/pipewire_compare.sh [seconds] [rounds]   (after ./test.sh has built build/)
# Each player on a fresh private PipeWire (tests/pipewire_server.sh, its null
# sink the default) for the given seconds (20 by default), the players taken
# in turn in each of the rounds (2 by default): the program on PipeWire's own
# stream, the program on the pulse route (PipeWire's socket hidden from it),
# sox through the pulse server, pacat at the pulse route's 100 ms, and pw-cat
# at its default latency and at the program's 25 ms quantum. Prints CPU time
# (on-CPU time of every thread of player and server), wake-ups a second
# (context switches of every thread) and peak memory, each round and the
# medians, with the ratios to sox; then the keying and the control delays on
# both routes.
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

ticks() { local p t=0; for p in "$@"; do t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }'))); done; echo "$t"; }
switches() {
  local p t=0
  for p in "$@"; do
    t=$((t + $(cat /proc/"$p"/task/*/status 2>/dev/null |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s + 0 }')))
  done
  echo "$t"
}
hwm() { local p t=0; for p in "$@"; do t=$((t + $(awk '/^VmHWM/ { print $2 }' "/proc/$p/status"))); done; echo "$t"; }

start_player() {
  case "$1" in
  sonvex-native | sonvex-pulse)
    # PipeWire's own stream only when asked for; else the pulse route.
    local native=0
    [ "$1" = sonvex-native ] && native=1
    (cd "$work/run" && SONVEX_PIPEWIRE_NATIVE=$native exec "$sonvex") >/dev/null 2>&1 &
    player_pid=$!
    xdotool windowfocus --sync "$(find_window '^Comport$')" key Return
    xdotool windowfocus --sync "$(find_window '^Sonvex$')" key space
    ;;
  sox)
    sox -q -r 22050 -c 1 -n -t pulseaudio default synth sine 1000 vol -10dB >/dev/null 2>&1 &
    player_pid=$!
    ;;
  pacat)
    pacat --raw --rate=22050 --channels=1 --format=s16le --latency-msec=100 "$work/sine.raw" >/dev/null 2>&1 &
    player_pid=$!
    ;;
  pw-cat)
    pw-cat --playback "$work/sine.wav" >/dev/null 2>&1 &
    player_pid=$!
    ;;
  pw-cat-25ms)
    pw-cat --playback --latency 25ms "$work/sine.wav" >/dev/null 2>&1 &
    player_pid=$!
    ;;
  esac
}

# measure NAME: one player on a fresh PipeWire; prints
# "name cpu_s server_cpu_s wakeups_per_s server_wakeups_per_s peak_kB server_peak_kB".
measure() {
  local name="$1" spids c0 s0 sc0 ss0 c1 s1 sc1 ss1 tick
  start_server pipewire "$work/server-$name" || return 1
  mapfile -t spids < <(server_pids)
  start_player "$name"
  sleep 1.5
  pactl list short sink-inputs | grep -q . || { say "$name is not playing"; return 1; }
  c0="$(ticks "$player_pid")"; s0="$(switches "$player_pid")"
  sc0="$(ticks "${spids[@]}")"; ss0="$(switches "${spids[@]}")"
  sleep "$seconds"
  c1="$(ticks "$player_pid")"; s1="$(switches "$player_pid")"
  sc1="$(ticks "${spids[@]}")"; ss1="$(switches "${spids[@]}")"
  tick="$(getconf CLK_TCK)"
  echo "$name $(awk -v a=$((c1 - c0)) -v b=$((sc1 - sc0)) -v c=$((s1 - s0)) -v d=$((ss1 - ss0)) -v t="$tick" \
    -v s="$seconds" 'BEGIN { printf "%.2f %.2f %.0f %.0f", a / t, b / t, c / s, d / s }') \
    $(hwm "$player_pid") $(hwm "${spids[@]}")"
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  player_pid=""
  stop_server
}

mkdir -p "$work/run"
sox -n -r 22050 -c 1 -b 16 -e signed-integer -t raw "$work/sine.raw" synth $((seconds + 5)) sine 1000 vol -10dB
sox -n -r 22050 -c 1 -b 16 -e signed-integer "$work/sine.wav" synth $((seconds + 5)) sine 1000 vol -10dB
players="${SONVEX_PW_PLAYERS:-sonvex-native sonvex-pulse sox pacat pw-cat pw-cat-25ms}"
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "PipeWire $(pipewire --version | awk '/Linked/ { print $NF }'), $rounds rounds of $seconds s"
: >"$work/rows"
for r in $(seq "$rounds"); do
  for name in $players; do measure "$name" | sed "s/^/$r /" >>"$work/rows" || exit 1; done
done
awk '
  { n = $2; k = ++count[n]; cpu[n, k] = $3 + $4; pc[n, k] = $3; sc[n, k] = $4; wk[n, k] = $5 + $6; pw[n, k] = $5
    sw[n, k] = $6; mem[n, k] = $7; if (!(n in seen)) { seen[n] = 1; order[++m] = n }
    printf "  round %d %-12s CPU %5.2f s (player %.2f, server %.2f), wake-ups %4d/s (player %d, server %d), peak %.1f MB\n",
      $1, n, $3 + $4, $3, $4, $5 + $6, $5, $6, $7 / 1024 }
  function median(a, n, c,   i, j, t, v) {
    for (i = 1; i <= c; i++) v[i] = a[n, i]
    for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
  }
  END {
    printf "\n  %-12s %8s %8s %8s %8s %9s %9s %8s\n", "median", "CPU s", "player", "server", "x sox", "wake-ups", "player", "peak MB"
    s = median(cpu, "sox", count["sox"])
    for (i = 1; i <= m; i++) {
      n = order[i]; c = count[n]
      printf "  %-12s %8.2f %8.2f %8.2f %8.2f %9d %9d %8.1f\n", n, median(cpu, n, c), median(pc, n, c),
        median(sc, n, c), (s > 0 ? median(cpu, n, c) / s : 0), median(wk, n, c), median(pw, n, c), median(mem, n, c) / 1024
    }
  }' "$work/rows"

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
  if [ "$route" = native ]; then export SONVEX_PIPEWIRE_NATIVE=1; else unset SONVEX_PIPEWIRE_NATIVE; fi
  bash "$top/bench/control_delay.sh" 5 pipewire | sed 's/^/  /'
done
