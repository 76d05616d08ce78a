# The sound server dies while the tone plays: the tone goes off as at Turn
# Off and one box says the server went away; Escape then still ends the
# program (the box does not outlive it), a Turn On with no server shows the
# box that says so, and the program ends with code 0 and its settings written.
. "$(dirname "$0")/lib.sh"

top="$(cd "$(dirname "$0")/../.." && pwd)"
own="$WORK/pulse-own"
stop_own() { "$top/tests/pulse_server.sh" stop "$own" || true; e2e_cleanup; }
trap stop_own EXIT
export PULSE_SERVER="unix:$own/pulse/native"
BOX_LOG="$WORK/box.log"

# The box other than the control window, once it shows; its id.
wait_box() {
  local box="" id
  for _ in $(seq 200); do
    for id in $(xdotool search --onlyvisible --name '^Sonvex$' 2>/dev/null || true); do
      [ "$id" != "$win" ] && box="$id"
    done
    [ -n "$box" ] && { echo "$box"; return 0; }
    sleep 0.05
  done
  fail "no box: $(cat "$BOX_LOG")"
}

# Starts a server of our own and sonvex on it with the tone on, then kills
# the server; sets $win.
start_playing() {
  rm -f sonvex_prefs.set
  : >"$BOX_LOG"
  pid="$("$top/tests/pulse_server.sh" start "$own")"
  turn_on
  sleep 1
  kill -9 "$pid"
}

# 1. The loss box is up; Escape in the window ends the program and the box.
start_playing
wait_box >/dev/null
grep -q "went away" "$BOX_LOG" || fail "the box does not say the server went away: $(cat "$BOX_LOG")"
press "$win" Escape
wait_exit
visible '^Sonvex$' && fail "a box was left on screen"
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "close with the server gone: no settings file"

# 2. The loss box answered, Turn On again with no server.
start_playing
press "$(wait_box)" Return
: >"$BOX_LOG"
sleep 0.3
press "$win" space           # Turn On: no server now
press "$(wait_box)" Return
grep -q "No sound server" "$BOX_LOG" || fail "the box does not say there is no server: $(cat "$BOX_LOG")"
sleep 0.3
press "$win" Escape
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "the settings file was not written"
echo "ok"
