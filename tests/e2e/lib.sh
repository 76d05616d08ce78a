# Shared steps of the end-to-end tests: the real binary in a fresh folder,
# under the Xvfb and private sound servers that test.sh started.
set -euo pipefail
# A command that fails where no check expects it still says which, and where.
set -o errtrace
e2e_unexpected() {
  echo "FAIL: a step of the test, not one of its checks: \"$3\" ended with status $1" \
    "at line $2 of $(basename "${BASH_SOURCE[1]:-?}")" >&2
}
trap 'e2e_unexpected $? $LINENO "$BASH_COMMAND"' ERR

SONVEX="$1"
AUDIO_CHECK="$2"
if [ -z "${DISPLAY:-}" ] || [ -z "${PULSE_SERVER:-}" ]; then
  echo "needs the display and sound server that ./test.sh starts" >&2
  exit 77
fi
SINK="${SONVEX_TEST_SINK:-sonvex_null}"
X_PING="$(dirname "$AUDIO_CHECK")/x_ping"
BOX_PRELOAD="$(dirname "$AUDIO_CHECK")/libbox_text_log.so"
BOX_LOG=""   # set to a file to have the texts of the program's boxes written there
PULSEAUDIO_SERVER="$PULSE_SERVER"
WORK="$(mktemp -d /tmp/sonvex-e2e.XXXXXX)"
SONVEX_PID=""
CAPTURE_PID=""
cd "$WORK"

e2e_cleanup() {
  [ -n "$CAPTURE_PID" ] && kill "$CAPTURE_PID" 2>/dev/null || true
  [ -n "$SONVEX_PID" ] && kill -9 "$SONVEX_PID" 2>/dev/null || true
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work folder: $WORK"; else rm -rf "$WORK"; fi
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# use_server pulseaudio|pipewire-native|pipewire-pulse|pipewire-alsa: the
# server and route that the program and the captures use from now on;
# pipewire-native is PipeWire's own stream, which the program takes where
# PipeWire runs unless told SONVEX_PIPEWIRE_NATIVE=0, as every other route
# here is. PipeWire needs test.sh's SONVEX_TEST_PIPEWIRE; without it the test
# is skipped.
use_server() {
  export SONVEX_PIPEWIRE_NATIVE=0
  case "$1" in
  pulseaudio) unset ALSA_CONFIG_PATH PIPEWIRE_RUNTIME_DIR; export PULSE_SERVER="$PULSEAUDIO_SERVER" ;;
  pipewire-*)
    [ -n "${SONVEX_TEST_PIPEWIRE:-}" ] || { echo "needs the PipeWire that ./test.sh starts" >&2; exit 77; }
    unset ALSA_CONFIG_PATH
    if [ "$1" = pipewire-alsa ]; then . "$SONVEX_TEST_PIPEWIRE/alsa.env"; else . "$SONVEX_TEST_PIPEWIRE/env"; fi
    if [ "$1" = pipewire-native ]; then export SONVEX_PIPEWIRE_NATIVE=1; fi
    ;;
  *) fail "unknown server $1" ;;
  esac
}

# Fails unless the program's stream reaches the server by the route named:
# pipewire-alsa through PipeWire's own ALSA plugin, pipewire-native as a
# stream of PipeWire's own API, the others as the program's own pulse client.
expect_route() {
  local want='"Sonvex"' names api
  [ "$1" = pipewire-alsa ] && want="PipeWire ALSA"
  names="$(pactl list sink-inputs 2>/dev/null | grep 'application.name' || true)"
  echo "$names" | grep -q "$want" || fail "$1: the stream is not on its route; sink inputs: $names"
  [ "$1" = pipewire-alsa ] && return 0
  # A pulse client's stream carries client.api "pipewire-pulse"; one of PipeWire's own API none.
  api="$(pactl list sink-inputs 2>/dev/null | awk '/^Sink Input/ { a = "" } /client.api = / { a = $3 }
    /application.name = "Sonvex"/ { print (a == "" ? "native" : a) }' | head -1)"
  case "$1" in
  pipewire-native) [ "$api" = native ] || fail "$1: the stream came through ${api:-an unknown API}, not PipeWire's own" ;;
  pipewire-pulse) [ "$api" = '"pipewire-pulse"' ] || fail "$1: the stream came through ${api:-an unknown API}, not the pulse server" ;;
  esac
}

start_sonvex() {
  if [ -n "$BOX_LOG" ]; then
    SONVEX_BOX_LOG="$BOX_LOG" LD_PRELOAD="$BOX_PRELOAD" "$SONVEX" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  else
    "$SONVEX" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  fi
  SONVEX_PID=$!
}

# answers WINDOW MS: fails unless the window's program handles events (a
# ping) within MS ms; a window that has gone, or is no longer shown, by then
# counts as answered. Sets ANSWERED to the round trip in ms, or "gone".
ANSWERED=""
answers() {
  local rc=0
  ANSWERED="$("$X_PING" "$1" "$2" 2>/dev/null)" || rc=$?
  if [ "$rc" -eq 1 ] && xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; then
    fail "the window did not answer within $2 ms"
  fi
  [ "$rc" -eq 0 ] || ANSWERED=gone
}

# Waits for a visible window whose title matches; prints its id.
wait_window() {
  local pattern="$1" id
  for _ in $(seq 200); do
    id="$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -1 || true)"
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    if ! kill -0 "$SONVEX_PID" 2>/dev/null; then
      local rc=0
      wait "$SONVEX_PID" || rc=$?
      SONVEX_PID=""
      fail "sonvex ended (code $rc) while waiting for '$pattern'; stderr: $(head -c 600 "$WORK/sonvex.err")"
    fi
    sleep 0.05
  done
  fail "no window '$pattern' appeared"
}

visible() { [ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null || true)" ]; }

press() {  # press WINDOW KEY...
  local win="$1"; shift
  xdotool windowfocus --sync "$win"
  xdotool key --delay 50 "$@"
}

dismiss_comport_box() {
  local box
  box="$(wait_window '^Comport$')"
  visible '^Sonvex$' && fail "the control window showed before the Comport box was dismissed"
  press "$box" Return
  for _ in $(seq 100); do visible '^Comport$' || return 0; sleep 0.05; done
  fail "the Comport box did not go away"
}

start_capture() {
  parec -d "$SINK.monitor" --rate=22050 --channels=1 --format=s16le --raw --latency-msec=20 \
    >"$WORK/capture.raw" 2>"$WORK/parec.err" &
  CAPTURE_PID=$!
  sleep 0.3
}

stop_capture() {
  sleep 0.3
  kill -INT "$CAPTURE_PID" 2>/dev/null || true
  wait "$CAPTURE_PID" 2>/dev/null || true
  CAPTURE_PID=""
}

# keyed_runs SECONDS: the tone on, "cwid" ticked for SECONDS, then Escape;
# sets RUNS to the captured runs as audio_check keyed gives them.
RUNS=""
keyed_runs() {
  start_capture
  turn_on
  sleep 3   # the null sink may drop up to 2 s of a new stream: key after that
  press "$win" Tab space   # focus to "cwid" and tick it
  sleep "$1"
  press "$win" Escape
  wait_exit
  stop_capture
  RUNS="$("$AUDIO_CHECK" keyed "$WORK/capture.raw")" || fail "the captured sound is not carrier and mark buffers"
}

# Waits until the capture holds sound: a busy null sink starts a new stream
# seconds late, and the carrier must be heard before a change.
wait_sound() {
  for _ in $(seq 200); do
    [ -n "$(tail -c 4410 "$WORK/capture.raw" 2>/dev/null | tr -d '\0' | head -c 1)" ] && return 0
    sleep 0.05
  done
  fail "no sound was captured within 10 s of Turn On"
}

# Waits for sonvex to end; fails unless it exits with code 0.
wait_exit() {
  local rc=0
  for _ in $(seq 200); do
    kill -0 "$SONVEX_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$SONVEX_PID" 2>/dev/null && fail "sonvex did not end"
  wait "$SONVEX_PID" || rc=$?
  SONVEX_PID=""
  [ "$rc" -eq 0 ] || fail "sonvex ended with code $rc; stderr: $(cat "$WORK/sonvex.err")"
}

# Starts sonvex with default settings, dismisses the Comport box and presses
# "Turn On" (the focused button); sets $win to the control window.
turn_on() {
  start_sonvex
  dismiss_comport_box
  win="$(wait_window '^Sonvex$')"
  press "$win" space
}
