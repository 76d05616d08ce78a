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

# Signals in the last moments of an orderly end, from the port's close on, or
# from the settings file's write (a burst, one a millisecond, until the
# process is gone), change nothing: the status is 0, the file written before
# the lines go down. The end begun by Escape, and by a first signal.
for from in close settings; do
  for how in Escape INT; do
    export SONVEX_MODEM_SIGNAL_AFTER_CLOSE=15 SONVEX_MODEM_SIGNAL_FROM="$from"
    start_playing
    unset SONVEX_MODEM_SIGNAL_AFTER_CLOSE SONVEX_MODEM_SIGNAL_FROM
    if [ "$how" = Escape ]; then press "$win" Escape; else kill -INT "$SONVEX_PID"; fi
    ended_by "SIGTERM from the $from on, the end begun by $how" 0
  done
done

# A process the program starts begins with no signal blocked and SIGXFSZ at
# its default: the D-Bus launcher that Qt's bus library runs where there is
# no session bus, here a stand-in found first on the PATH that notes its own
# signal state. The system's own launcher, where there is one, comes first
# and would start a real bus on this display.
if [ -e /usr/bin/dbus-launch ]; then
  echo "note: /usr/bin/dbus-launch is there; the started process's signal state is not checked"
else
  mkdir -p "$WORK/bin" "$WORK/run"
  chmod 700 "$WORK/run"
  # Shell builtins only: the shell clears its own mask once it forks, and a
  # child reading the shell's state would race with that.
  cat >"$WORK/bin/dbus-launch" <<EOF
#!/bin/sh
while IFS= read -r line; do
  case "\$line" in SigBlk:*|SigIgn:*) printf '%s\\n' "\$line" >>"$WORK/launcher.status" ;; esac
done </proc/self/status
exit 1
EOF
  chmod +x "$WORK/bin/dbus-launch"
  write_settings "$PORT"
  env -u DBUS_SESSION_BUS_ADDRESS PATH="$WORK/bin:$PATH" XDG_RUNTIME_DIR="$WORK/run" \
    LD_PRELOAD="$SONVEX_FAKE_MODEM" "$SONVEX" \
    >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
  win="$(wait_window '^Sonvex$')"
  for _ in $(seq 100); do [ -s "$WORK/launcher.status" ] && break; sleep 0.05; done
  [ -s "$WORK/launcher.status" ] || fail "the program started no D-Bus launcher with no session bus"
  press "$win" Escape
  wait_exit
  # Every launch the run made.
  for blocked in $(awk '$1 == "SigBlk:" { print $2 }' "$WORK/launcher.status"); do
    [ "$((0x$blocked))" -eq 0 ] || fail "a started process has signals blocked: SigBlk $blocked"
  done
  for ignored in $(awk '$1 == "SigIgn:" { print $2 }' "$WORK/launcher.status"); do
    [ "$((0x$ignored & (1 << (25 - 1))))" -eq 0 ] || fail "a started process ignores SIGXFSZ: SigIgn $ignored"
  done
fi

# A file size limit below the settings file's size: the write at exit fails
# (EFBIG) instead of ending the process, the old file stays whole, there is
# no new file where there was none, nothing else is left, and one line says
# so. Exit code 0 as always.
for existing in yes no; do
  rm -rf "$WORK/limited" && mkdir "$WORK/limited"
  if [ "$existing" = yes ]; then
    printf '"K1ABC"\r\n"1000"\r\n"1100"\r\n"1000"\r\n"100"\r\n"0"\r\n' >"$WORK/limited/sonvex_prefs.set"
    cp "$WORK/limited/sonvex_prefs.set" "$WORK/before.set"
  fi
  # Standard error through a pipe, which the limit does not cover.
  rm -f "$WORK/err.fifo" && mkfifo "$WORK/err.fifo"
  cat "$WORK/err.fifo" >"$WORK/sonvex.err" &
  reader=$!
  (cd "$WORK/limited" && exec prlimit --fsize=100 "$SONVEX" >/dev/null 2>"$WORK/err.fifo") &
  SONVEX_PID=$!
  dismiss_comport_box
  press "$(wait_window '^Sonvex$')" Escape
  wait_exit
  wait "$reader"
  if [ "$existing" = yes ]; then
    cmp -s "$WORK/before.set" "$WORK/limited/sonvex_prefs.set" || fail "the size limit changed the settings file"
  fi
  [ "$(ls -A "$WORK/limited")" = "$([ "$existing" = yes ] && echo sonvex_prefs.set)" ] ||
    fail "under the size limit the folder holds: $(ls -A "$WORK/limited")"
  [ "$(grep -c '^sonvex: ' "$WORK/sonvex.err")" -eq 1 ] &&
    grep -q '^sonvex: sonvex_prefs.set not written: File too large$' "$WORK/sonvex.err" ||
    fail "under the size limit standard error was: $(cat "$WORK/sonvex.err")"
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
