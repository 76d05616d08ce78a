# On Wayland, through Qt's Wayland plugin, with a private weston: under the
# headless back end the box and the window come up with the app id
# org.sonvex.Sonvex (as WAYLAND_DEBUG shows the requests) and SIGTERM ends
# it with 0; under weston's X11 back end on the test display, whose seat
# takes xdotool's keys, Return dismisses the box and Escape ends it with 0.
. "$(dirname "$0")/lib.sh"
command -v weston >/dev/null || { echo "needs weston (./test.sh installs it)" >&2; exit 77; }
[ -n "$(find /usr/lib /usr/local/lib -path '*qt6/plugins/platforms/libqwayland*' 2>/dev/null | head -1)" ] ||
  { echo "needs qt6-wayland (./test.sh installs it)" >&2; exit 77; }
WESTON_PID=""
wayland_cleanup() {
  [ -n "$WESTON_PID" ] && kill "$WESTON_PID" 2>/dev/null || true
  e2e_cleanup
}
trap wayland_cleanup EXIT

# start_weston BACKEND: a compositor of our own on socket sonvex-wl.
start_weston() {
  rm -rf "$WORK/run"; mkdir -m 700 "$WORK/run"
  XDG_RUNTIME_DIR="$WORK/run" weston --backend="$1" --socket=sonvex-wl --idle-time=0 --width=800 --height=600 \
    >"$WORK/weston.log" 2>&1 &
  WESTON_PID=$!
  for _ in $(seq 100); do [ -S "$WORK/run/sonvex-wl" ] && return 0; sleep 0.05; done
  fail "weston ($1) did not start: $(tail -5 "$WORK/weston.log")"
}
stop_weston() { kill "$WESTON_PID" 2>/dev/null || true; wait "$WESTON_PID" 2>/dev/null || true; WESTON_PID=""; }

start_on_wayland() {
  rm -f sonvex_prefs.set
  env -u DISPLAY XDG_RUNTIME_DIR="$WORK/run" WAYLAND_DISPLAY=sonvex-wl QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 \
    "$SONVEX" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
}
# shown TITLE: waits until a toplevel of that title has been made, with the app id.
shown() {
  for _ in $(seq 200); do
    if grep -q "xdg_toplevel@[0-9]*\.set_title(\"$1\")" "$WORK/sonvex.err"; then
      local id
      id="$(grep -o "xdg_toplevel@[0-9]*\.set_title(\"$1\")" "$WORK/sonvex.err" | tail -1 | sed 's/\..*//')"
      grep -q "$id\.set_app_id(\"org.sonvex.Sonvex\")" "$WORK/sonvex.err" || fail "$1: the app id is not org.sonvex.Sonvex"
      return 0
    fi
    kill -0 "$SONVEX_PID" 2>/dev/null || fail "sonvex ended before '$1' appeared: $(grep -v '^\[' "$WORK/sonvex.err" | head -5)"
    sleep 0.05
  done
  fail "no window '$1' on Wayland"
}

# focused N: waits until the program's windows have had the keyboard N times.
focused() {
  for _ in $(seq 200); do
    [ "$(grep -c 'wl_keyboard@[0-9]*\.enter(' "$WORK/sonvex.err")" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "the window did not get the keyboard"
}

start_weston headless-backend.so
start_on_wayland
shown Comport
kill -TERM "$SONVEX_PID"
wait_exit
stop_weston
echo "headless weston: the box with app id org.sonvex.Sonvex, SIGTERM ends with 0"

start_weston x11-backend.so
output=""   # weston names its output's X window in its log
for _ in $(seq 100); do
  output="$(sed -n 's/.*x11 output .*window id \([0-9]*\).*/\1/p' "$WORK/weston.log" | head -1)"
  [ -n "$output" ] && break
  sleep 0.05
done
[ -n "$output" ] || fail "weston's window did not appear on the X display"
start_on_wayland
shown Comport
focused 1
press "$output" Return
shown Sonvex
focused 2
press "$output" Escape
wait_exit
[ -f sonvex_prefs.set ] || fail "the settings file was not written"
echo "weston on X11: Return dismissed the box, the window with app id org.sonvex.Sonvex, Escape ended it with 0"
echo "ok"
