# A sound server that hangs or dies, on one route: sourced after lib.sh by the
# test_faults_* scripts; faults_all ROUTE (as lib.sh's use_server) runs every
# case on a server of the test's own, which it stops, kills and restarts.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SRV="$WORK/server"
ROUTE=""
BOX_LOG="$WORK/box.log"

server_start() {
  case "$ROUTE" in
  pulseaudio)
    "$top/tests/pulse_server.sh" start "$SRV" >/dev/null || fail "PulseAudio did not start"
    unset ALSA_CONFIG_PATH PIPEWIRE_RUNTIME_DIR
    export PULSE_SERVER="unix:$SRV/pulse/native"
    ;;
  pipewire-pulse | pipewire-alsa)
    "$top/tests/pipewire_server.sh" start "$SRV" "${ROUTE#pipewire-}" >/dev/null || fail "PipeWire did not start"
    unset ALSA_CONFIG_PATH
    if [ "$ROUTE" = pipewire-alsa ]; then . "$SRV/alsa.env"; else . "$SRV/env"; fi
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

faults_cleanup() { [ -n "$ROUTE" ] && server_stop; e2e_cleanup; }
trap faults_cleanup EXIT

said() { if [ "$ANSWERED" = gone ]; then echo "closed the window"; else echo "answered after $ANSWERED ms"; fi; }

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# The program shown with its control window in $win, no box open.
start_shown() {
  rm -f sonvex_prefs.set
  : >"$BOX_LOG"
  start_sonvex
  dismiss_comport_box
  win="$(wait_window '^Sonvex$')"
  : >"$BOX_LOG"
}

# Escape ends the program with code 0 and the settings file written.
escape_ends() {
  press "$win" Escape
  answers "$win" 200
  echo "  $1: Escape $(said)"
  wait_exit
  [ "$(stat -c %s sonvex_prefs.set 2>/dev/null)" = 352 ] || fail "$ROUTE, $1: the settings file was not written"
}

# Waits up to 2.5 s from the press for the failure box; checks its words.
box_says() {
  local t0="$1" words="$2" box="" id took
  while [ "$(ms_since "$t0")" -le 2500 ]; do
    for id in $(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true); do
      [ "$id" != "$win" ] && box="$id"
    done
    [ -n "$box" ] && break
    sleep 0.02
  done
  took="$(ms_since "$t0")"
  [ -n "$box" ] || fail "$ROUTE: no failure box within 2.5 s of Turn On"
  grep -qi "$words" "$BOX_LOG" || fail "$ROUTE: the box does not say \"$words\": $(cat "$BOX_LOG")"
  echo "  box after $took ms: $(grep '^detail' "$BOX_LOG" | sed 's/<[^>]*>//g; s/&quot;/"/g' | head -c 120)..."
  press "$box" Return
}

# The CPU time of every thread of the program in clock ticks: "tid ticks".
thread_ticks() {
  local t
  for t in /proc/"$SONVEX_PID"/task/*; do
    echo "${t##*/} $(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
  done
}

# 1. The server stops answering while the tone plays: Turn Off and Escape
#    are handled at once and the program ends with its settings written.
case_stopped_mid_tone() {
  start_shown
  press "$win" space
  sleep 1
  server_signal STOP
  sleep 0.3
  press "$win" space   # Turn Off
  answers "$win" 200
  echo "  stopped server: Turn Off $(said)"
  escape_ends "stopped server"
  server_signal CONT
}

# 2. The first Turn On of a run against a server that does not answer.
case_stopped_at_start() {
  server_signal STOP
  start_shown
  local t0
  t0="$(date +%s%N)"
  press "$win" space
  box_says "$t0" "not answering"
  answers "$win" 200
  escape_ends "first Turn On against a stopped server"
  server_signal CONT
}

# 3. The server dies while the tone plays: nothing spins, nothing floods
#    standard error, Escape ends the program.
case_killed_mid_tone() {
  start_shown
  press "$win" space
  sleep 1
  local errors before after tick worst
  errors="$(stat -c %s "$WORK/sonvex.err")"
  server_signal KILL
  sleep 1
  before="$(thread_ticks)"
  sleep 1
  after="$(thread_ticks)"
  tick="$(getconf CLK_TCK)"
  worst="$(join <(echo "$before" | sort) <(echo "$after" | sort) |
    awk -v t="$tick" '{ d = $3 - $2; if (d > w) { w = d; id = $1 } } END { printf "%s %.0f", id, 100 * w / t }')"
  echo "  killed server: busiest thread ${worst#* }% of a core"
  [ "${worst#* }" -le 5 ] ||
    fail "$ROUTE: thread $(cat "/proc/$SONVEX_PID/task/${worst% *}/comm" 2>/dev/null) at ${worst#* }% a second after the server died"
  escape_ends "killed server"
  [ $(($(stat -c %s "$WORK/sonvex.err") - errors)) -le 200 ] ||
    fail "$ROUTE: standard error after the server died: $(tail -c +$((errors + 1)) "$WORK/sonvex.err" | head -c 400)"
}

# 4. No server at all: Turn On shows the box that says so.
case_no_server() {
  start_shown
  local t0
  t0="$(date +%s%N)"
  press "$win" space
  box_says "$t0" "no sound server"
  escape_ends "no server"
}

faults_all() {
  ROUTE="$1"
  [ "$ROUTE" = pulseaudio ] || [ -n "${SONVEX_TEST_PIPEWIRE:-}" ] ||
    { echo "needs the PipeWire that ./test.sh starts" >&2; exit 77; }
  server_start
  case_stopped_mid_tone
  case_stopped_at_start
  case_killed_mid_tone
  case_no_server
}
