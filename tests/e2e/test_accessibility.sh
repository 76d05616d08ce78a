# The window as a screen reader sees it, on a private session and
# accessibility bus: names, roles, relations and values over AT-SPI; a value
# set through AT-SPI changes the read-out and the tone sample for sample;
# Alt+F then Right moves the carrier one step.
if [ -z "${SONVEX_A11Y_BUS:-}" ]; then
  if ! command -v dbus-run-session >/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ] ||
    ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "needs dbus-run-session, at-spi2-core and python3-pyatspi (./test.sh installs them)" >&2
    exit 77
  fi
  exec dbus-run-session -- env SONVEX_A11Y_BUS=1 bash "$0" "$@"
fi
ATSPI="$(cd "$(dirname "$0")/../tools" && pwd)/atspi_probe.py"
. "$(dirname "$0")/lib.sh"
STEP_CHECK="$(dirname "$AUDIO_CHECK")/step_check"

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/bus.log" 2>&1 &
BUS_PID=$!
a11y_cleanup() { kill "$BUS_PID" 2>/dev/null || true; e2e_cleanup; }
trap a11y_cleanup EXIT
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
probe() { /usr/bin/python3 "$ATSPI" "$@" 2>>"$WORK/probe.err"; }

start_capture
turn_on
wait_sound
sleep 0.8   # the check aligns on the carrier 300 ms after the sound starts
probe check "Turn Off" || fail "over AT-SPI: $(cat "$WORK/probe.err")"
shown="$(probe set Frequency 1000.1)" || fail "setting the value: $(cat "$WORK/probe.err")"
[ "$shown" = 1000.1Hz ] || fail "a value of 1000.1 set through AT-SPI shows $shown"
sleep 1.5
press "$win" Escape
wait_exit
stop_capture
"$STEP_CHECK" "$WORK/capture.raw" 1.0 || fail "the tone is not one exact step from 1000 Hz after the value was set"

# The keyboard, with the screen reader's view of the result.
start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
press "$win" alt+f Right
shown="$(probe readout Frequency)" || fail "reading the read-out: $(cat "$WORK/probe.err")"
[ "$shown" = 1000.1Hz ] || fail "Alt+F then Right shows $shown, not 1000.1Hz"
press "$win" Escape
wait_exit
echo "ok"
