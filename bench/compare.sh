#!/usr/bin/env bash
# The cost of the steady tone beside two plain players of the same sine, and
# the keying accuracy, on private servers of its own.
#   bench/compare.sh [seconds] [servers]   (after ./test.sh has built build/)
# For each server ("pulseaudio pipewire" by default; PipeWire through its
# pulse server), in turn and each on a fresh null sink: the program playing
# the default tone, sox synthesising the same sine, and pacat playing it from
# a file at the program's latency (pacat --latency-msec), for the given seconds (20 by
# default). Prints CPU time, wake-ups a second (context switches of every
# thread) and peak memory of each player and of the server, and the ratios.
# Then the worst keying errors at DotLength 100, 50, 20 and 10 ms, idle and
# with every core busy, on each server (the end-to-end keying cases), and
# last the delays from a control to the ear (bench/control_delay.sh).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
servers="${2:-pulseaudio pipewire}"
sonvex="$top/build/sonvex"
audio_check="$top/build/tests/audio_check"
[ -x "$sonvex" ] && [ -x "$audio_check" ] || { echo "build first: ./test.sh" >&2; exit 1; }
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

# Totals over processes: CPU ticks (every thread, live or ended), context
# switches (every live thread), peak resident kB.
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

. "$top/scripts/find_window.sh"

# start_player NAME: starts it on the current server, playing; sets player_pid.
start_player() {
  case "$1" in
  sonvex)
    (cd "$work/run" && exec "$sonvex") >/dev/null 2>&1 &
    player_pid=$!
    xdotool windowfocus --sync "$(find_window '^Comport$')" key Return
    xdotool windowfocus --sync "$(find_window '^Sonvex$')" key space
    ;;
  sox)
    sox -q -r 22050 -c 1 -n -t pulseaudio default synth sine 1000 vol -10dB >/dev/null 2>&1 &
    player_pid=$!
    ;;
  pacat)
    pacat --raw --rate=22050 --channels=1 --format=s16le --latency-msec=$((latency_us / 1000)) \
      "$work/sine.raw" >/dev/null 2>&1 &
    player_pid=$!
    ;;
  esac
}

# measure SERVER NAME: one player on a fresh server; prints
# "name cpu_s server_cpu_s wakeups_per_s server_wakeups_per_s peak_kB server_peak_kB".
measure() {
  local kind="$1" name="$2" spids c0 s0 sc0 ss0 c1 s1 sc1 ss1 tick
  start_server "$kind" "$work/server-$name" || return 1
  mapfile -t spids < <(server_pids)
  start_player "$name"
  sleep 1.5
  pactl list short sink-inputs | grep -q . || { say "$name is not playing on $kind"; return 1; }
  # The program's latency at the server (its buffer and the sink's): the
  # median of a few readings (PipeWire reports none; the PulseAudio reading then stands).
  if [ "$name" = sonvex ]; then
    local m
    m="$(for _ in $(seq 9); do
      pactl list sink-inputs | awk '/Buffer Latency/ { b = $3 } /Sink Latency/ { s = $3 } END { print b + s }'
      sleep 0.1
    done | sort -n | sed -n 5p)"
    [ "${m:-0}" -gt 0 ] && latency_us="$m" && latency_from="$kind"
  fi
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
latency_us=30000   # until the program's own is measured
latency_from="no measurement"
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -r); the tone for $seconds s"
for kind in $servers; do
  if [ "$kind" = pulseaudio ]; then version="PulseAudio $(pulseaudio --version | awk '{ print $2 }')"
  else version="PipeWire $(pipewire --version | awk '/Linked/ { print $NF }') (pulse server)"; fi
  : >"$work/rows"
  for name in ${SONVEX_COMPARE_PLAYERS:-sonvex sox pacat}; do measure "$kind" "$name" >>"$work/rows" || exit 1; done
  echo
  echo "$version, each player on its own null sink (pacat at the program's latency, $((latency_us / 1000)) ms" \
    "measured on $latency_from):"
  awk '
    { name[NR] = $1; cpu[NR] = $2; scpu[NR] = $3; wake[NR] = $4; swake[NR] = $5; mem[NR] = $6; smem[NR] = $7 }
    END {
      label[1] = "sonvex"; label[2] = "sox"; label[3] = "pacat"
      printf "  %-15s %8s %8s %8s %11s %9s %9s %9s\n", "", "CPU s", "server", "total", "wake-ups/s", "server", "peak MB", "server"
      for (i = 1; i <= NR; i++)
        printf "  %-15s %8.2f %8.2f %8.2f %11d %9d %9.1f %9.1f\n", label[i], cpu[i], scpu[i], cpu[i] + scpu[i],
               wake[i], swake[i], mem[i] / 1024, smem[i] / 1024
      for (i = 2; i <= NR; i++) {
        t = cpu[i] + scpu[i]; w = wake[i] + swake[i]
        printf "  sonvex / %-6s CPU with server x%.1f, wake-ups with server x%.1f, peak memory x%.1f\n",
               name[i], (t > 0 ? (cpu[1] + scpu[1]) / t : 0), (w > 0 ? (wake[1] + swake[1]) / w : 0),
               (mem[i] > 0 ? mem[1] / mem[i] : 0)
      }
    }' "$work/rows"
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
[ -n "${SONVEX_TEST_PIPEWIRE:-}" ] && kservers+=(pipewire-pulse)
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
