# Default settings: the Comport box first, then Space plays the exact tone and
# Escape with the tone on stops it and ends the program with code 0.
. "$(dirname "$0")/lib.sh"

start_capture
turn_on
sleep 3.5
press "$win" Escape
wait_exit
stop_capture

"$AUDIO_CHECK" steady "$WORK/capture.raw" 1.5 || fail "the captured sound is not the expected tone"
[ -f sonvex_prefs.set ] || fail "no settings file was written"
size="$(stat -c %s sonvex_prefs.set)"
[ "$size" -eq 352 ] || fail "the settings file is $size bytes, not 352"
head -c 10 sonvex_prefs.set | od -An -c | grep -q 'n   o   c   a   l   l' || fail "line 1 is not \"nocall\""
echo "ok"
