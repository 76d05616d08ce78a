# Push-to-talk by CAT through a real rigctld (Hamlib's dummy radio on the
# loopback address), read back with rigctl: a run that never keys leaves
# another program's PTT on the same daemon alone, at the start and at the
# end; on at "Turn On", off at "Turn Off", and off after Escape or SIGTERM
# with the tone on. No daemon: the failure box with its detail and
# the program runs on. A daemon without -P RIG: the box says to start it so.
# A daemon that stops answering while the tone plays: Turn Off and Escape
# answer at once, the program ends within 2.5 s; with time, the one box
# that says the radio stopped answering, and PTT follows again once the
# daemon is back; Escape with that box up still ends the program. The
# display lost with the tone on: PTT off on the way out.
. "$(dirname "$0")/lib.sh"
command -v rigctld >/dev/null && command -v rigctl >/dev/null ||
  { echo "needs rigctld and rigctl (libhamlib-utils)" >&2; exit 77; }
top="$(cd "$(dirname "$0")/../.." && pwd)"
BOX_LOG="$WORK/box.log"
DAEMON_PID=""
RPORT=""
cat_cleanup() {
  [ -n "$DAEMON_PID" ] && { kill -CONT "$DAEMON_PID"; kill "$DAEMON_PID"; } 2>/dev/null || true
  [ -f "$WORK/x/xvfb.pid" ] && "$top/tests/xvfb_server.sh" stop "$WORK/x"
  e2e_cleanup
}
trap cat_cleanup EXIT

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# A loopback port nothing listens on.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    ss -ltnH "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return 0; }
  done
  fail "no free loopback port"
}

ptt() { timeout 5 rigctl -m 2 -r "127.0.0.1:$RPORT" t 2>/dev/null; }

# start_daemon [OPTIONS]: the dummy radio behind rigctld on a fresh port.
start_daemon() {
  RPORT="$(free_port)"
  rigctld -m 1 "$@" -T 127.0.0.1 -t "$RPORT" >"$WORK/rigctld.log" 2>&1 &
  DAEMON_PID=$!
  for _ in $(seq 100); do [ -n "$(ptt)" ] && return 0; sleep 0.05; done
  fail "rigctld did not answer on port $RPORT"
}

stop_daemon() {
  kill -CONT "$DAEMON_PID" 2>/dev/null || true
  kill "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=""
}

# Waits until rigctl reads this PTT back.
wait_ptt() {
  local got=""
  for _ in $(seq 100); do got="$(ptt)"; [ "$got" = "$1" ] && return 0; sleep 0.05; done
  fail "$2: PTT reads '$got', not $1"
}

write_settings() {
  printf '"nocall"\r\n"1000"\r\n"1100"\r\n"1000"\r\n"100"\r\n"%s"\r\n' "$1" >sonvex_prefs.set
}

# The program on the daemon, shown with no box; sets $win.
start_on_daemon() {
  write_settings "rigctld:127.0.0.1:$RPORT"
  : >"$BOX_LOG"
  start_sonvex
  win="$(wait_window '^Sonvex$')"
  wait_ptt 0 "after the start"
  visible '^Comport$' && fail "a Comport box at the start: $(cat "$BOX_LOG")"
  return 0
}

# The box caption's words are in the log; the program's own window too.
wait_box() {
  local words="$1" box=""
  for _ in $(seq 200); do
    box="$(xdotool search --onlyvisible --name '^Comport$' 2>/dev/null | head -1 || true)"
    [ -n "$box" ] && grep -q "$words" "$BOX_LOG" && break
    box=""
    sleep 0.05
  done
  [ -n "$box" ] || fail "no Comport box saying '$words'; boxes: $(cat "$BOX_LOG")"
  BOX="$box"
}

# 0. Another program keys through the same daemon: a run that never keys
#    sends it nothing, so that program's transmission goes on.
start_daemon -P RIG
timeout 5 rigctl -m 2 -r "127.0.0.1:$RPORT" T 1 || fail "the dummy radio cannot be keyed"
write_settings "rigctld:127.0.0.1:$RPORT"
: >"$BOX_LOG"
start_sonvex
win="$(wait_window '^Sonvex$')"
sleep 0.5
[ "$(ptt)" = 1 ] || fail "the start unkeyed another program's PTT: '$(ptt)'"
press "$win" Escape
wait_exit
[ "$(ptt)" = 1 ] || fail "the end unkeyed another program's PTT: '$(ptt)'"
timeout 5 rigctl -m 2 -r "127.0.0.1:$RPORT" T 0 || fail "the dummy radio cannot be unkeyed"

# 1. On, off, on, then Escape with the tone on; then SIGTERM with the tone on.
start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
press "$win" space
wait_ptt 0 "after Turn Off"
press "$win" space
wait_ptt 1 "after the second Turn On"
sleep 0.3
press "$win" Escape
wait_exit
[ "$(ptt)" = 0 ] || fail "after Escape with the tone on, PTT reads '$(ptt)'"
[ "$(stat -c %s sonvex_prefs.set)" -eq $((351 + ${#RPORT} + 18)) ] || fail "the settings file was not written whole"

start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
sleep 0.3
kill -TERM "$SONVEX_PID"
wait_exit
[ "$(ptt)" = 0 ] || fail "after SIGTERM with the tone on, PTT reads '$(ptt)'"
grep -qiE 'hamlib|rig_|rigctl' "$WORK/sonvex.err" && fail "Hamlib wrote to standard error: $(head -c 400 "$WORK/sonvex.err")"

# 2. The daemon stops answering while the tone plays.
start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
sleep 0.3
kill -STOP "$DAEMON_PID"
press "$win" space   # Turn Off
answers "$win" 200
echo "stopped daemon: Turn Off answered after $ANSWERED ms"
t0="$(date +%s%N)"
press "$win" Escape
answers "$win" 200
echo "stopped daemon: Escape answered ($ANSWERED)"
while kill -0 "$SONVEX_PID" 2>/dev/null && [ "$(ms_since "$t0")" -le 2500 ]; do sleep 0.02; done
took="$(ms_since "$t0")"
kill -0 "$SONVEX_PID" 2>/dev/null && fail "the program had not ended 2.5 s after Escape"
wait_exit
echo "stopped daemon: the program ended $took ms after Escape"
[ "$(stat -c %s sonvex_prefs.set)" -eq $((351 + ${#RPORT} + 18)) ] || fail "stopped daemon: the settings file was not written"
kill -CONT "$DAEMON_PID"

# 3. Stopped for longer: the one box, the tone goes on, PTT follows again later.
start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
kill -STOP "$DAEMON_PID"
press "$win" space   # Turn Off: its request goes unanswered
press "$win" space   # Turn On
wait_box "The radio stopped answering"
grep -q "^detail: .*stopped answering" "$BOX_LOG" || fail "the box has no detail: $(cat "$BOX_LOG")"
pactl list short sink-inputs 2>/dev/null | grep -q . || fail "with the box up the tone does not play"
[ "$(grep -c '^text: ' "$BOX_LOG")" -eq 1 ] || fail "more than one box: $(cat "$BOX_LOG")"
press "$BOX" Return
kill -CONT "$DAEMON_PID"
press "$win" space   # Turn Off
wait_ptt 0 "after Turn Off with the daemon back"
press "$win" space
wait_ptt 1 "after Turn On with the daemon back"
press "$win" Escape
wait_exit
[ "$(ptt)" = 0 ] || fail "after Escape, PTT reads '$(ptt)'"
[ "$(grep -c '^text: ' "$BOX_LOG")" -eq 1 ] || fail "more boxes: $(cat "$BOX_LOG")"

# 3b. Escape while that box is up still ends the program, the box with it.
start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
kill -STOP "$DAEMON_PID"
press "$win" space
wait_box "The radio stopped answering"
t0="$(date +%s%N)"
press "$win" Escape
while kill -0 "$SONVEX_PID" 2>/dev/null && [ "$(ms_since "$t0")" -le 2500 ]; do sleep 0.02; done
kill -0 "$SONVEX_PID" 2>/dev/null && fail "with the box up, the program had not ended 2.5 s after Escape"
wait_exit
echo "box up: the program ended $(ms_since "$t0") ms after Escape"
kill -CONT "$DAEMON_PID"
wait_ptt 0 "after Escape with the box up"
stop_daemon

# 3c. The display lost while the tone plays: Qt ends the process (code 1)
#     and PTT still goes off on the way out.
main_display="$DISPLAY"
export DISPLAY="$("$top/tests/xvfb_server.sh" start "$WORK/x")" || fail "a display of its own did not start"
start_daemon -P RIG
start_on_daemon
press "$win" space
wait_ptt 1 "after Turn On"
kill "$(cat "$WORK/x/xvfb.pid")"
for _ in $(seq 100); do kill -0 "$SONVEX_PID" 2>/dev/null || break; sleep 0.05; done
kill -0 "$SONVEX_PID" 2>/dev/null && fail "the display gone, the program did not end"
rc=0; wait "$SONVEX_PID" || rc=$?; SONVEX_PID=""
[ "$rc" -eq 1 ] || fail "the display gone: exit code $rc; stderr: $(cat "$WORK/sonvex.err")"
[ "$(ptt)" = 0 ] || fail "the display gone: PTT reads '$(ptt)'"
"$top/tests/xvfb_server.sh" stop "$WORK/x" || true
export DISPLAY="$main_display"
stop_daemon

# 4. No daemon: the failure box with its detail; the program runs on.
RPORT="$(free_port)"
write_settings "rigctld:127.0.0.1:$RPORT"
: >"$BOX_LOG"
start_sonvex
win="$(wait_window '^Sonvex$')"
wait_box "Failure to open comport"
grep -q "Start rigctld" "$BOX_LOG" || fail "the box does not say to start rigctld: $(cat "$BOX_LOG")"
press "$BOX" Return
press "$win" space
sleep 0.5
answers "$win" 200
press "$win" space
sleep 0.3
press "$win" Escape
wait_exit

# 5. A daemon whose radio refuses PTT (no -P RIG): the box says how to start
#    it, at the start or at the first Turn On (the daemon's read of PTT can
#    pass from its own copy of the state); the tone plays on.
start_daemon
write_settings "rigctld:127.0.0.1:$RPORT"
: >"$BOX_LOG"
start_sonvex
win="$(wait_window '^Sonvex$')"
sleep 0.5
visible '^Comport$' || press "$win" space
wait_box "Failure to open comport"
grep -q -- "-P RIG" "$BOX_LOG" || fail "the box does not name -P RIG: $(cat "$BOX_LOG")"
press "$BOX" Return
press "$win" Escape
wait_exit
stop_daemon
echo "ok"
