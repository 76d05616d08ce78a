# The sound server dies while the tone plays: nothing hangs, "Turn Off" and
# the close request still end as they should (the reset returns every queued
# buffer), the next "Turn On" shows the error box, and the program ends with
# code 0 and its settings written.
. "$(dirname "$0")/lib.sh"

top="$(cd "$(dirname "$0")/../.." && pwd)"
own="$WORK/pulse-own"
stop_own() { "$top/tests/pulse_server.sh" stop "$own" || true; e2e_cleanup; }
trap stop_own EXIT
export PULSE_SERVER="unix:$own/pulse/native"

# Starts a server of our own and sonvex on it with the tone on; sets $win and $pid.
start_playing() {
  rm -f sonvex_prefs.set
  pid="$("$top/tests/pulse_server.sh" start "$own")"
  turn_on
  sleep 1
  kill -9 "$pid"
  sleep 0.5
}

# 1. Escape with the tone on, the server gone.
start_playing
press "$win" Escape
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "close with the server gone: no settings file"

# 2. Turn Off, then Turn On again with no server.
start_playing
press "$win" space           # Turn Off
sleep 0.5
press "$win" space           # Turn On: no server now
box=""
for _ in $(seq 200); do
  for id in $(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true); do
    [ "$id" != "$win" ] && box="$id"
  done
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
