# Sourced by bench/compare.sh and bench/pipewire_compare.sh: the players of
# the same steady 1 kHz sine and one measured run of each on a fresh server.
# Needs $top, $work (with $work/run), $seconds, a say function, bench/servers.sh
# and scripts/find_window.sh sourced; make_sines writes the players' files.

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

make_sines() {
  sox -n -r 22050 -c 1 -b 16 -e signed-integer -t raw "$work/sine.raw" synth $((seconds + 5)) sine 1000 vol -10dB
  sox -n -r 22050 -c 1 -b 16 -e signed-integer "$work/sine.wav" synth $((seconds + 5)) sine 1000 vol -10dB
}

# start_player NAME: starts it on the current server, playing; sets player_pid.
#   sonvex         the program, on the route it picks itself (PipeWire's own
#                  stream on PipeWire)
#   sonvex-native  the program on PipeWire's own stream
#   sonvex-pulse   the program on the pulse route
#   sox            sox synthesising the sine
#   pacat          pacat playing it from a file at the program's 100 ms
#   minimal        a bare libpulse client at the program's buffer and requests
#   pw-cat, pw-cat-25ms   PipeWire's player at its default and at 25 ms
start_player() {
  case "$1" in
  sonvex | sonvex-native | sonvex-pulse)
    # "sonvex" takes the route it picks itself: on PipeWire its own stream.
    local native=0
    [ "$1" = sonvex-native ] || { [ "$1" = sonvex ] && [ "$server_kind" = pipewire ]; } && native=1
    (cd "$work/run" && SONVEX_PIPEWIRE_NATIVE=$native exec "$top/build/sonvex") >/dev/null 2>&1 &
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
  minimal)
    "$top/build/bench/minimal_client" >/dev/null 2>&1 &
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
  *) say "no player $1"; return 1 ;;
  esac
}

# measure SERVER NAME: one player on a fresh server; prints
# "name cpu_s server_cpu_s wakeups_per_s server_wakeups_per_s peak_kB server_peak_kB".
measure() {
  local kind="$1" name="$2" spids c0 s0 sc0 ss0 c1 s1 sc1 ss1 tick
  start_server "$kind" "$work/server-$name" || return 1
  mapfile -t spids < <(server_pids)
  start_player "$name" || return 1
  sleep 1.5
  pactl list short sink-inputs | grep -q . || { say "$name is not playing on $kind"; return 1; }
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

# measure_rounds SERVER ROUNDS PLAYER...: the players taken in turn in each
# round, each on a fresh server; prints every round and the medians, with
# the first player's figures over each other's.
measure_rounds() {
  local kind="$1" rounds="$2" r name
  shift 2
  : >"$work/rows"
  for r in $(seq "$rounds"); do
    for name in "$@"; do
      local row
      row="$(measure "$kind" "$name")" || return 1
      echo "$r $row" >>"$work/rows"
    done
  done
  awk '
    { n = $2; k = ++count[n]; cpu[n, k] = $3 + $4; pc[n, k] = $3; sc[n, k] = $4; wk[n, k] = $5 + $6; pw[n, k] = $5
      mem[n, k] = $7; if (!(n in seen)) { seen[n] = 1; order[++m] = n }
      printf "  round %d %-13s CPU %5.2f s (player %.2f, server %.2f), wake-ups %4d/s (player %d, server %d), peak %.1f MB\n",
        $1, n, $3 + $4, $3, $4, $5 + $6, $5, $6, $7 / 1024 }
    function median(a, n, c,   i, j, t, v) {
      for (i = 1; i <= c; i++) v[i] = a[n, i]
      for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
    }
    END {
      printf "\n  %-13s %8s %8s %8s %10s %9s %9s\n", "median", "CPU s", "player", "server", "wake-ups/s", "player", "peak MB"
      for (i = 1; i <= m; i++) {
        n = order[i]; c = count[n]
        mc[n] = median(cpu, n, c); mw[n] = median(wk, n, c); mm[n] = median(mem, n, c)
        printf "  %-13s %8.2f %8.2f %8.2f %10d %9d %9.1f\n", n, mc[n], median(pc, n, c), median(sc, n, c), mw[n],
          median(pw, n, c), mm[n] / 1024
      }
      f = order[1]
      for (i = 2; i <= m; i++) {
        n = order[i]
        printf "  %s / %-12s CPU with server x%.2f, wake-ups with server x%.2f, peak memory x%.1f\n", f, n,
          (mc[n] > 0 ? mc[f] / mc[n] : 0), (mw[n] > 0 ? mw[f] / mw[n] : 0), (mm[n] > 0 ? mm[f] / mm[n] : 0)
      }
    }' "$work/rows"
}
