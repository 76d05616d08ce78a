# Told to end from outside, the real binary ends the orderly way. SIGTERM,
# SIGINT and SIGHUP while the tone plays: the close box's path, exit code 0,
# the settings file written, then the lines down and the port closed. A
# signal while the start's Comport box is up ends the run the same way. A
# lost display (Qt ends the process with exit code 1) and a second signal
# while the close waits on a stalled sound server (exit code 128 + signal)
# still get the file written and the lines down.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/port_lib.sh"
top="$(cd "$(dirname "$0")/../.." && pwd)"

off="DTR down,RTS down"
on="DTR up,RTS up"
open_port

# Starts the program on the port and turns the tone on; sets $win.
start_playing() {
  write_settings "$PORT"
  start_keyed
  win="$(wait_window '^Sonvex$')"
  wait_lines "$off"
  press "$win" space
  wait_lines "$off,$on"
  sleep 0.3
}

# ended_by WHAT CODE [OTHER]: the end came with that exit code (or OTHER), the file and the lines done.
ended_by() {
  wait_end
  [ "$RC" -eq "$2" ] || [ "$RC" -eq "${3:-$2}" ] || fail "$1: exit code $RC, not $2; stderr: $(cat "$WORK/sonvex.err")"
  [ "$(line_events)" = "$off,$on,$off,close" ] || fail "$1: the lines did '$(line_events)'"
  expect_written_before_lines_down "$PORT"
  expect_lock gone
}

for sig in TERM INT HUP; do
  start_playing
  kill -"$sig" "$SONVEX_PID"
  ended_by "SIG$sig" 0
done

# With no settings file and so no port: the defaults written, 352 bytes.
rm -f sonvex_prefs.set
turn_on
sleep 0.3
kill -TERM "$SONVEX_PID"
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "SIGTERM with the defaults: the settings file is not 352 bytes"

# The start's box: dismissed by the signal, then the window ends as by its close box.
write_settings /dev/zero
start_keyed
wait_window '^Comport$' >/dev/null
kill -TERM "$SONVEX_PID"
wait_end; [ "$RC" -eq 0 ] || fail "a signal at the Comport box: not exit code 0"
[ "$(stat -c %s sonvex_prefs.set)" -eq "$(settings_size /dev/zero)" ] || fail "a signal at the Comport box: no settings file"

# The display gone while the tone plays.
main_display="$DISPLAY"
own_display="$("$top/tests/xvfb_server.sh" start "$WORK/x")" || fail "a display of its own did not start"
EXTRA_CLEANUP='"$top/tests/xvfb_server.sh" stop "$WORK/x"'
export DISPLAY="$own_display"
start_playing
kill "$(cat "$WORK/x/xvfb.pid")"
ended_by "display lost" 1
grep -q "X11 connection broke" "$WORK/sonvex.err" || fail "the display loss did not end as expected: $(cat "$WORK/sonvex.err")"
export DISPLAY="$main_display"

# A second signal while the close waits on a sound server that has stopped.
own="$WORK/pulse-own"
EXTRA_CLEANUP='kill -CONT $server 2>/dev/null; "$top/tests/pulse_server.sh" stop "$own"'
server="$("$top/tests/pulse_server.sh" start "$own")"
export PULSE_SERVER="unix:$own/pulse/native"
start_playing
kill -STOP "$server"
kill -TERM "$SONVEX_PID"
sleep 0.5
if kill -0 "$SONVEX_PID" 2>/dev/null; then
  kill -INT "$SONVEX_PID"
  # The close waits on the server a bounded moment only: on a busy machine
  # the orderly end (code 0) can win the race with the second signal.
  ended_by "second signal" 130 0
else
  # The sound layer gave up on the server by itself: an orderly end.
  echo "note: the close did not wait for the stopped server; the second signal was not needed"
  ended_by "first signal, server stopped" 0
fi
echo "ok"
