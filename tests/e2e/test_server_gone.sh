# The sound server dies while the tone plays: nothing hangs, "Turn Off" still
# stops, the next "Turn On" shows the error box, and the program still ends
# normally with its settings written.
. "$(dirname "$0")/lib.sh"

top="$(cd "$(dirname "$0")/../.." && pwd)"
own="$WORK/pulse-own"
pid="$("$top/tests/pulse_server.sh" start "$own")"
stop_own() { "$top/tests/pulse_server.sh" stop "$own" || true; e2e_cleanup; }
trap stop_own EXIT
export PULSE_SERVER="unix:$own/pulse/native"

start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
press "$win" space           # Turn On
sleep 1
kill -9 "$pid"
sleep 0.5
press "$win" space           # Turn Off: the reset returns every buffer
sleep 0.5
press "$win" space           # Turn On again: no server now
box=""
for _ in $(seq 200); do
  ids="$(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true)"
  for id in $ids; do [ "$id" != "$win" ] && box="$id"; done
  [ -n "$box" ] && break
  sleep 0.05
done
[ -n "$box" ] || fail "no error box after Turn On without a sound server"
press "$box" Return
sleep 0.3
press "$win" Escape
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "the settings file was not written"
echo "ok"
