# The keying lines of the real binary on a pseudo-terminal with modem lines:
# off once the window is open, on at "Turn On" and off at "Turn Off", DTR
# before RTS each time; Escape with the tone on leaves them on until the
# window has ended and the file is written, then they go down and the port
# is closed. /dev/zero and /dev/null get the Comport box and are never opened.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/port_lib.sh"

open_port
write_settings "$PORT"
start_keyed
win="$(wait_window '^Sonvex$')"
visible '^Comport$' && fail "the port was refused; stderr: $(cat "$WORK/sonvex.err")"
off="DTR down,RTS down"
on="DTR up,RTS up"
wait_lines "$off"
expect_lock held
press "$win" space
wait_lines "$off,$on"
sleep 0.4
press "$win" space
wait_lines "$off,$on,$off"
sleep 0.4
press "$win" space
wait_lines "$off,$on,$off,$on"
sleep 0.4
press "$win" Escape
wait_end; [ "$RC" -eq 0 ] || fail "sonvex did not end with code 0"
[ "$(line_events)" = "$off,$on,$off,$on,$off,close" ] || fail "at the end the lines did '$(line_events)'"
expect_written_before_lines_down "$PORT"
expect_lock gone

for device in /dev/zero /dev/null; do
  write_settings "$device"
  start_keyed
  dismiss_comport_box
  win="$(wait_window '^Sonvex$')"
  press "$win" Escape
  wait_end; [ "$RC" -eq 0 ] || fail "$device: sonvex did not end with code 0"
  # Libraries open /dev/null for their own ends, never as a port would.
  grep -q " open /dev/zero " "$MODEM_LOG" && fail "/dev/zero was opened"
  grep -qE " $PORT_OPEN_FLAGS\$" "$MODEM_LOG" && fail "$device: opened as a port: $(grep -E " $PORT_OPEN_FLAGS\$" "$MODEM_LOG")"
  [ "$(stat -c %s sonvex_prefs.set)" -eq "$(settings_size "$device")" ] || fail "$device: no settings file written"
done
echo "ok"
