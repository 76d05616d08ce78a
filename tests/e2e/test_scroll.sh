# A click on the right arrow of the frequency bar while the tone plays: the
# tone moves from 1000 Hz to the next step, 1000 + 0.1 as a 32-bit float,
# sample for sample from the program's own synthesizer, phase continuous.
. "$(dirname "$0")/lib.sh"
PROBE="$(dirname "$AUDIO_CHECK")/layout_probe"
STEP_CHECK="$(dirname "$AUDIO_CHECK")/step_check"

# The frequency bar (control 1 in creation order) as the dialog layer lays it out here.
read -r _ _ bx by bw bh < <("$PROBE" 2>"$WORK/probe.err" | grep '^control 1 1000 ' | cut -d' ' -f2-)
[ -n "${bh:-}" ] || fail "the layout probe gave no frequency bar: $(tail -3 "$WORK/probe.err")"

start_capture
turn_on
wait_sound
sleep 0.8   # the check aligns on the carrier 300 ms after the sound starts
# The right arrow is the last square of the bar; click a few pixels inside it.
xdotool mousemove --window "$win" $((bx + bw - 4)) $((by + bh / 2)) click 1
sleep 1.5
press "$win" Escape
wait_exit
stop_capture

"$STEP_CHECK" "$WORK/capture.raw" 1.0 || fail "the captured sound is not one exact step from 1000 Hz"
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "the settings file is not the default one"
echo "ok"
