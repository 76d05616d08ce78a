# The window under Xvfb: caption, fixed size, and a screenshot to look at.
. "$(dirname "$0")/lib.sh"

start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
sleep 0.3
shots="${SONVEX_SHOTS:-$(dirname "$SONVEX")/e2e-shots}"
mkdir -p "$shots"
import -window root "$shots/screen.png"
import -window "$win" "$shots/window.png"
geometry="$(xdotool getwindowgeometry "$win")"
echo "$geometry"
press "$win" Escape
wait_exit
[ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "the settings file was not written"
echo "screenshots in $shots"
