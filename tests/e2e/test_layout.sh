# The window under Xvfb: caption, its size from the dialog base units of this
# display, centred on the screen, and a screenshot to look at. Each control's
# pixel rectangle is held to the layout table by the Qt tests.
. "$(dirname "$0")/lib.sh"
PROBE="$(dirname "$AUDIO_CHECK")/layout_probe"

probe="$("$PROBE" 2>"$WORK/probe.err")" || fail "the layout probe failed: $(tail -3 "$WORK/probe.err")"
read -r _ bx by < <(echo "$probe" | grep '^base ')
read -r _ cw ch < <(echo "$probe" | grep '^client ')
[ "${bx:-0}" -gt 0 ] && [ "${by:-0}" -gt 0 ] || fail "no base units: $probe"
# 278 x 88 dialog units, rounded to nearest as the dialog-unit mapping does.
[ "$cw" -eq $(((278 * bx + 2) / 4)) ] && [ "$ch" -eq $(((88 * by + 4) / 8)) ] ||
  fail "client ${cw}x$ch is not 278 x 88 units at base units $bx, $by"

start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
sleep 0.3
shots="${SONVEX_SHOTS:-$(dirname "$SONVEX")/e2e-shots}"
mkdir -p "$shots"
import -window root "$shots/screen.png"
import -window "$win" "$shots/window.png"

eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window ${WIDTH}x$HEIGHT at $X,$Y; base units $bx, $by"
[ "$WIDTH" -eq "$cw" ] && [ "$HEIGHT" -eq "$ch" ] ||
  fail "the window is ${WIDTH}x$HEIGHT, not ${cw}x$ch"
read -r sw sh < <(xdotool getdisplaygeometry)
dx=$((X - (sw - WIDTH) / 2)); dy=$((Y - (sh - HEIGHT) / 2))
[ "${dx#-}" -le 1 ] && [ "${dy#-}" -le 1 ] || fail "the window at $X,$Y is not centred on ${sw}x$sh"

press "$win" Escape
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "the settings file was not written"
echo "screenshots in $shots"
