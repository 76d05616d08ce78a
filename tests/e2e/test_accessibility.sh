# The window as a screen reader sees it, on a private session and
# accessibility bus, with nothing asking Qt for accessibility but the program
# itself: names, roles, states, relations, descriptions, key bindings and
# values over AT-SPI; a value set through AT-SPI changes the read-out and the
# tone sample for sample; Alt+F then Right moves the carrier one step; the
# on/off button's checked state follows the tone, with its event, also when
# the sound server goes away.
if [ -z "${SONVEX_A11Y_BUS:-}" ]; then
  if ! command -v dbus-run-session >/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ] ||
    ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "needs dbus-run-session, at-spi2-core and python3-pyatspi (./test.sh installs them)" >&2
    exit 77
  fi
  # A home of its own: the desktop settings there ask for no accessibility,
  # and nothing written to them reaches anyone else's session.
  home="$(mktemp -d /tmp/sonvex-a11y-home.XXXXXX)"
  rc=0
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    dbus-run-session -- env SONVEX_A11Y_BUS=1 bash "$0" "$@" || rc=$?
  rm -rf "$home"
  exit "$rc"
fi
ATSPI="$(cd "$(dirname "$0")/../tools" && pwd)/atspi_probe.py"
. "$(dirname "$0")/lib.sh"
STEP_CHECK="$(dirname "$AUDIO_CHECK")/step_check"
top="$(cd "$(dirname "$0")/../.." && pwd)"
own="$WORK/pulse-own"

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/bus.log" 2>&1 &
BUS_PID=$!
a11y_cleanup() {
  kill "$BUS_PID" 2>/dev/null || true
  "$top/tests/pulse_server.sh" stop "$own" || true
  e2e_cleanup
}
trap a11y_cleanup EXIT
# The program turns accessibility on itself, before Qt looks for a screen reader.
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON
probe() { /usr/bin/python3 "$ATSPI" "$@" 2>>"$WORK/probe.err"; }
probe_fail() { fail "$1: $(cat "$WORK/probe.err")"; }

start_capture
turn_on
wait_sound
sleep 0.8   # the check aligns on the carrier 300 ms after the sound starts
probe check "Turn Off" || probe_fail "over AT-SPI with the tone on"
shown="$(probe set Frequency 1000.1)" || probe_fail "setting the value"
[ "$shown" = "1000.1 hertz" ] || fail "a value of 1000.1 set through AT-SPI is described as $shown"
sleep 1.5
press "$win" Escape
wait_exit
stop_capture
"$STEP_CHECK" "$WORK/capture.raw" 1.0 || fail "the tone is not one exact step from 1000 Hz after the value was set"

# The keyboard, with the screen reader's view of the result; the button
# pressed through its action, on and off.
start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
probe check || probe_fail "over AT-SPI at start"
press "$win" alt+f Right
shown="$(probe description Frequency)" || probe_fail "reading the description"
[ "$shown" = "1000.1 hertz" ] || fail "Alt+F then Right is described as $shown, not 1000.1 hertz"
shown="$(probe toggled 1 --press)" || probe_fail "Turn On through the button's action"
shown="$(probe toggled 0 --press)" || probe_fail "Turn Off through the button's action"
[ "$shown" = "Turn On" ] || fail "after Turn Off the button says $shown"
press "$win" Escape
wait_exit

# The sound server dies while the tone plays: the button is no longer
# checked, and says so, as the tone goes off by itself.
pid="$("$top/tests/pulse_server.sh" start "$own")"
export PULSE_SERVER="unix:$own/pulse/native"
start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
probe toggled 1 --press >/dev/null || probe_fail "Turn On on a server of our own"
probe toggled 0 --ready "$WORK/listening" >"$WORK/lost.out" &
PROBE_PID=$!
for _ in $(seq 100); do [ -e "$WORK/listening" ] && break; sleep 0.05; done
[ -e "$WORK/listening" ] || fail "the probe did not start listening"
kill -9 "$pid"
wait "$PROBE_PID" || probe_fail "the tone lost with its server"
[ "$(cat "$WORK/lost.out")" = "Turn On" ] || fail "after the loss the button says $(cat "$WORK/lost.out")"
box=""
for _ in $(seq 200); do
  for id in $(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true); do
    [ "$id" != "$win" ] && box="$id"
  done
  [ -n "$box" ] && break
  sleep 0.05
done
[ -n "$box" ] || fail "no box said the sound stopped"
press "$box" Return
press "$win" Escape
wait_exit
echo "ok"
