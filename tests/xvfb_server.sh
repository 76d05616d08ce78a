#!/usr/bin/env bash
# A private Xvfb display.
#   xvfb_server.sh start DIR   starts Xvfb on a free display, waits until it
#                              answers (xdpyinfo), prints the display (":N")
#   xvfb_server.sh stop DIR    stops the Xvfb started in DIR, by its pid
# Xvfb picks the free display itself (-displayfd), so a busy range never
# stops it; the log is DIR/xvfb.log. -noreset: by default the server resets
# when its last client leaves, and a client that connects during the reset
# is refused ("could not connect to display").
set -u
cmd="$1"; dir="$2"
case "$cmd" in
start)
  mkdir -p "$dir"
  command -v Xvfb >/dev/null || { echo "xvfb_server.sh: Xvfb is not installed (package xvfb)" >&2; exit 1; }
  command -v xdpyinfo >/dev/null || { echo "xvfb_server.sh: xdpyinfo is not installed (package x11-utils)" >&2; exit 1; }
  : >"$dir/display"
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/display" \
    </dev/null >"$dir/xvfb.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/xvfb.pid"
  for _ in $(seq 200); do
    number="$(tr -dc 0-9 <"$dir/display")"
    if [ -n "$number" ] && xdpyinfo -display ":$number" >/dev/null 2>&1; then echo ":$number"; exit 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "xvfb_server.sh: Xvfb did not start or does not answer; see $dir/xvfb.log:" >&2
  tail -n 5 "$dir/xvfb.log" >&2
  kill "$pid" 2>/dev/null
  exit 1
  ;;
stop)
  [ -f "$dir/xvfb.pid" ] || exit 0
  pid="$(cat "$dir/xvfb.pid")"
  kill "$pid" 2>/dev/null || exit 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/xvfb.pid"
  ;;
esac
