# The start on today's desktops: Qt's own options reach Qt, the window has
# its icon on X11, and a display that cannot be used is one line and exit 1,
# also a Wayland display whose plugin is missing (shown by hiding Qt's
# platform plugins in a private mount namespace), where X11 is used instead
# if DISPLAY is set.
. "$(dirname "$0")/lib.sh"
PLATFORMS="$(dirname "$(find /usr/lib /usr/local/lib -path '*qt6/plugins/platforms/libqxcb.so' 2>/dev/null | head -1)")"

# starts_with ARGS...: the window shows with these arguments, has an icon, and Escape ends it with 0.
starts_with() {
  "$SONVEX" "$@" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
  dismiss_comport_box
  win="$(wait_window '^Sonvex$')"
  # sed reads the whole icon: head would end the pipe early, and xprop's
  # SIGPIPE then failed the test (under pipefail) with no reason given.
  icon="$(xprop -id "$win" _NET_WM_ICON | sed -n 1,3p)"
  grep -q '^_NET_WM_ICON(CARDINAL) = .*Icon ([0-9]* x [0-9]*)' <<<"$(echo $icon)" || fail "$*: no _NET_WM_ICON: $icon"
  press "$win" Escape
  wait_exit
  echo "$*: started, icon set, ended by Escape"
}
starts_with -style Fusion
starts_with --style=fusion -reverse

# A platform named on the command line: no window on this display, and the
# run ends as usual on SIGTERM.
rm -f sonvex_prefs.set
"$SONVEX" -platform offscreen >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
SONVEX_PID=$!
sleep 1
kill -0 "$SONVEX_PID" 2>/dev/null || { wait_exit; fail "-platform offscreen ended by itself"; }
visible '^(Comport|Sonvex)$' && fail "-platform offscreen showed a window on the X display"
kill -TERM "$SONVEX_PID"
wait_exit
echo "-platform offscreen: started off the display, SIGTERM ended it with 0"

# run ARGS...: runs to its end; sets rc and err.
run() {
  rm -f sonvex_prefs.set
  rc=0
  "$@" >"$WORK/out" 2>"$WORK/err" </dev/null || rc=$?
  err="$(cat "$WORK/err")"
}
one_line_exit_1() {
  [ "$rc" -eq 1 ] || fail "$1: exit $rc, not 1; stderr: $err"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "$1: not one line: $err"
  [ ! -e sonvex_prefs.set ] || fail "$1: a settings file was written"
}

run env -u WAYLAND_DISPLAY DISPLAY=:97 "$SONVEX"
one_line_exit_1 "an X display that does not answer"
echo "unreachable X display: $err"
run env -u DISPLAY WAYLAND_DISPLAY=sonvex-no-such-socket XDG_RUNTIME_DIR="$WORK" "$SONVEX"
one_line_exit_1 "a Wayland display that does not answer"
echo "unreachable Wayland display: $err"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null || [ -z "$PLATFORMS" ]; then
  echo "no private mount namespace here: the missing-plugin cases are left out"
  echo "ok"
  exit 0
fi
# hidden KEEP ARGS...: runs ARGS with only the platform plugins named KEEP (a
# glob) left in Qt's plugin folder.
mkdir -p "$WORK/platforms"
hidden() {
  local keep="$1"; shift
  rm -f "$WORK/platforms/"*
  for f in "$PLATFORMS"/$keep; do [ -e "$f" ] && cp "$f" "$WORK/platforms/"; done
  unshare --mount bash -c 'mount --bind "$0" "$1" && exec "${@:2}"' "$WORK/platforms" "$PLATFORMS" "$@"
}
run hidden 'libqxcb.so' env -u DISPLAY WAYLAND_DISPLAY=wayland-0 "$SONVEX"
one_line_exit_1 "Wayland without its plugin"
grep -q qt6-wayland <<<"$err" || fail "Wayland without its plugin: the line does not name qt6-wayland: $err"
echo "Wayland without its plugin: $err"

# With DISPLAY set too, the window comes up on X11.
hidden 'libqxcb.so' env WAYLAND_DISPLAY=wayland-0 "$SONVEX" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
SONVEX_PID=$!
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
press "$win" Escape
wait_exit
grep -q "using X11" "$WORK/sonvex.err" || fail "the fallback to X11 was not said: $(cat "$WORK/sonvex.err")"
echo "Wayland without its plugin, DISPLAY set: the window on X11"
echo "ok"
