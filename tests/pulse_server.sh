#!/usr/bin/env bash
# A private PulseAudio daemon with a null sink at 22050 Hz, mono, s16le.
#   pulse_server.sh start DIR   starts it in DIR, waits until it answers, prints its pid
#   pulse_server.sh stop DIR    stops the daemon started in DIR, by its pid
# Clients use PULSE_SERVER=unix:DIR/pulse/native; the sink is "sonvex_null".
set -u
cmd="$1"; dir="$2"
case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  cat >"$dir/default.pa" <<PA
.fail
load-module module-null-sink sink_name=sonvex_null rate=22050 channels=1 format=s16le
set-default-sink sonvex_null
load-module module-native-protocol-unix auth-anonymous=1
PA
  env -u DISPLAY XDG_RUNTIME_DIR="$dir" HOME="$dir" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=no --log-target=file:"$dir/daemon.log" \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/daemon.pid"
  for _ in $(seq 200); do
    if PULSE_SERVER="unix:$dir/pulse/native" pactl info >/dev/null 2>&1; then echo "$pid"; exit 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "pulse_server.sh: the daemon did not start; see $dir/daemon.log" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/daemon.pid" ] || exit 0
  pid="$(cat "$dir/daemon.pid")"
  kill "$pid" 2>/dev/null || exit 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/daemon.pid"
  ;;
esac
