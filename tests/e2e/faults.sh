# A sound server that hangs or dies, on one route: sourced after lib.sh and
# port_lib.sh by the test_faults_* scripts; faults_all ROUTE (as lib.sh's
# use_server) runs every case on a server of the test's own, which it stops,
# kills and restarts.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SRV="$WORK/server"
ROUTE=""
BOX_LOG="$WORK/box.log"
TIMED_READ="$(dirname "$AUDIO_CHECK")/timed_read"

server_start() {
  case "$ROUTE" in
  pulseaudio)
    "$top/tests/pulse_server.sh" start "$SRV" >/dev/null || fail "PulseAudio did not start"
    unset ALSA_CONFIG_PATH PIPEWIRE_RUNTIME_DIR
    export PULSE_SERVER="unix:$SRV/pulse/native"
    ;;
  pipewire-pulse | pipewire-native)
    "$top/tests/pipewire_server.sh" start "$SRV" pulse >/dev/null || fail "PipeWire did not start"
    unset ALSA_CONFIG_PATH
    . "$SRV/env"
    export SONVEX_PIPEWIRE_NATIVE="$([ "$ROUTE" = pipewire-native ] && echo 1 || echo 0)"
    ;;
  esac
}

server_signal() {  # STOP, CONT or KILL to every process of the server
  if [ "$ROUTE" = pulseaudio ]; then
    kill -"$1" "$(cat "$SRV/daemon.pid")"
  else
    "$top/tests/pipewire_server.sh" signal "$SRV" "$1"
  fi
}

server_stop() {
  server_signal CONT 2>/dev/null || true
  if [ "$ROUTE" = pulseaudio ]; then "$top/tests/pulse_server.sh" stop "$SRV"; else
    "$top/tests/pipewire_server.sh" stop "$SRV"; fi
  rm -rf "$SRV"
}

faults_cleanup() { [ -n "$ROUTE" ] && server_stop; port_cleanup; }
trap faults_cleanup EXIT

said() { if [ "$ANSWERED" = gone ]; then echo "closed the window"; else echo "answered after $ANSWERED ms"; fi; }

now_ns() { "$TIMED_READ" now; }
ms_since() { echo $(( ($(now_ns) - $1) / 1000000 )); }

# The program on the keying port, shown with its control window in $win, no
# box open; the lines are off.
start_shown() {
  rm -f sonvex_prefs.set
  write_settings "$PORT"
  : >"$BOX_LOG"
  : >"$MODEM_LOG"
  SONVEX_BOX_LOG="$BOX_LOG" SONVEX_MODEM_LOG="$MODEM_LOG" LD_PRELOAD="$SONVEX_FAKE_MODEM:$BOX_PRELOAD" "$SONVEX" \
    >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
  win="$(wait_window '^Sonvex$')"
  visible '^Comport$' && fail "$ROUTE: the port was refused: $(cat "$BOX_LOG")"
  wait_lines "DTR down,RTS down"
}

# Escape ends the program with code 0, the settings file written, no box left.
escape_ends() {
  press "$win" Escape
  answers "$win" 300
  echo "  $1: Escape $(said)"
  wait_exit
  visible '^Sonvex$' && fail "$ROUTE, $1: a window is still shown after the program ended"
  [ "$(stat -c %s sonvex_prefs.set 2>/dev/null)" = "$(settings_size "$PORT")" ] ||
    fail "$ROUTE, $1: the settings file was not written"
}

# Pings the window every 50 ms for a second: each must be answered within
# 0.3 s (an open waits 0.25 s at most). Prints the slowest.
pings_answered() {
  local worst=0 i
  for i in $(seq 16); do
    answers "$win" 300
    [ "$ANSWERED" != gone ] && [ "${ANSWERED%.*}" -gt "$worst" ] && worst="${ANSWERED%.*}"
    sleep 0.05
  done
  echo "  $1: slowest of 16 pings $worst ms"
}

# box_says T0 WORDS LIMIT_MS: the failure box is up within LIMIT_MS of T0 and
# says WORDS; it is then answered.
box_says() {
  local t0="$1" words="$2" limit="$3" box="" id took
  while [ "$(ms_since "$t0")" -le 3000 ]; do
    for id in $(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true); do
      [ "$id" != "$win" ] && box="$id"
    done
    [ -n "$box" ] && break
    sleep 0.01
  done
  took="$(ms_since "$t0")"
  [ -n "$box" ] || fail "$ROUTE: no box within 3 s"
  echo "  box after $took ms: $(grep '^detail' "$BOX_LOG" | sed 's/<[^>]*>//g; s/&quot;/"/g' | head -c 110)..."
  [ "$took" -le "$limit" ] || fail "$ROUTE: the box came after $took ms, not within $limit"
  grep -qi "$words" "$BOX_LOG" || fail "$ROUTE: the box does not say \"$words\": $(cat "$BOX_LOG")"
  press "$box" Return
}

# The CPU time of every thread of the program in clock ticks: "tid ticks".
thread_ticks() {
  local t
  for t in /proc/"$SONVEX_PID"/task/*; do
    echo "${t##*/} $(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
  done
}

# Whether the program's stream is on the server now.
playing() { pactl list sink-inputs 2>/dev/null | grep -q 'application.name = "Sonvex"'; }

# 1. The first Turn On against a server that does not answer: the window
#    answers throughout, the box names the case within 0.5 s, the lines stay
#    down; Escape ends the program.
case_stopped_at_start() {
  server_signal STOP
  start_shown
  local t0
  xdotool windowfocus --sync "$win"
  t0="$(now_ns)"
  xdotool key space
  pings_answered "Turn On against a stopped server" >"$WORK/pings" 2>&1 &
  local pinger=$!
  box_says "$t0" "not answering" 500
  wait "$pinger" || fail "$(cat "$WORK/pings")"
  cat "$WORK/pings"
  [ "$(line_events)" = "DTR down,RTS down" ] || fail "$ROUTE: the lines moved for a failed open: $(line_events)"
  escape_ends "first Turn On against a stopped server"
  server_signal CONT
}

# 2. Escape pressed while that open waits: the program ends, no box behind.
case_escape_during_open() {
  server_signal STOP
  start_shown
  xdotool windowfocus --sync "$win" key space Escape
  wait_exit
  visible '^Sonvex$' && fail "$ROUTE: a box was left on screen after Escape during an open"
  echo "  Escape during an open: ended, nothing left on screen"
  server_signal CONT
}

# 3. The server stops answering while the tone plays: Turn Off and Escape
#    are handled at once and the program ends with its settings written.
case_stopped_mid_tone() {
  start_shown
  press "$win" space
  sleep 1
  server_signal STOP
  sleep 0.3
  press "$win" space   # Turn Off
  answers "$win" 300
  echo "  stopped server: Turn Off $(said)"
  wait_lines "DTR down,RTS down,DTR up,RTS up,DTR down,RTS down"
  escape_ends "stopped server"
  server_signal CONT
}

# 4. The server dies while the tone plays: the lines go down within 0.5 s as
#    at Turn Off, the box says the server went away, nothing spins, nothing
#    floods standard error; 5. once it is back, Turn On plays again.
case_killed_mid_tone() {
  start_shown
  press "$win" space
  sleep 1
  wait_lines "DTR down,RTS down,DTR up,RTS up"
  [ "$ROUTE" = pulseaudio ] || expect_route "$ROUTE"
  local errors before after tick worst killed down
  errors="$(stat -c %s "$WORK/sonvex.err")"
  killed="$(now_ns)"
  server_signal KILL
  wait_lines "DTR down,RTS down,DTR up,RTS up,DTR down,RTS down"
  down="$(last_stamp " RTS down $PORT\$")"
  echo "  killed server: lines down $(( (down - killed) / 1000000 )) ms after the kill"
  [ $(( (down - killed) / 1000000 )) -le 500 ] || fail "$ROUTE: the lines went down $(( (down - killed) / 1000000 )) ms after the loss"
  box_says "$killed" "went away" 1500
  before="$(thread_ticks)"
  sleep 1
  after="$(thread_ticks)"
  tick="$(getconf CLK_TCK)"
  worst="$(join <(echo "$before" | sort) <(echo "$after" | sort) |
    awk -v t="$tick" '{ d = $3 - $2; if (d > w) { w = d; id = $1 } } END { printf "%s %.0f", id, 100 * w / t }')"
  echo "  killed server: busiest thread ${worst#* }% of a core a second later"
  [ "${worst#* }" -le 5 ] ||
    fail "$ROUTE: thread $(cat "/proc/$SONVEX_PID/task/${worst% *}/comm" 2>/dev/null) at ${worst#* }% a second after the server died"
  [ $(($(stat -c %s "$WORK/sonvex.err") - errors)) -eq 0 ] ||
    fail "$ROUTE: standard error after the server died: $(tail -c +$((errors + 1)) "$WORK/sonvex.err" | head -c 400)"

  server_stop
  server_start
  press "$win" space
  for _ in $(seq 100); do playing && break; sleep 0.05; done
  playing || fail "$ROUTE: Turn On did not play once the server was back: $(cat "$BOX_LOG")"
  echo "  restarted server: Turn On plays"
  press "$win" space
  escape_ends "restarted server"
}

# 6. No server at all: Turn On shows the box that says so.
case_no_server() {
  server_stop
  start_shown
  local t0
  xdotool windowfocus --sync "$win"
  t0="$(now_ns)"
  xdotool key space
  box_says "$t0" "no sound server" 500
  escape_ends "no server"
}

faults_all() {
  ROUTE="$1"
  [ "$ROUTE" = pulseaudio ] || [ -n "${SONVEX_TEST_PIPEWIRE:-}" ] ||
    { echo "needs the PipeWire that ./test.sh starts" >&2; exit 77; }
  open_port
  server_start
  case_stopped_at_start
  case_escape_during_open
  case_stopped_mid_tone
  case_killed_mid_tone
  case_no_server
}
