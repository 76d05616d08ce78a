# Sourced by the bench scripts: a fresh private sound server at a time.
# Needs $top and a say function.

# start_server pulseaudio|pipewire DIR: a fresh server with its null sink as
# the default; fails, saying so, unless it answers.
start_server() {
  server_kind="$1"; server_dir="$2"
  unset ALSA_CONFIG_PATH PIPEWIRE_RUNTIME_DIR
  if [ "$1" = pulseaudio ]; then
    "$top/tests/pulse_server.sh" start "$2" >/dev/null || { say "PulseAudio did not start"; return 1; }
    export PULSE_SERVER="unix:$2/pulse/native"
  else
    "$top/tests/pipewire_server.sh" start "$2" >/dev/null || { say "PipeWire did not start"; return 1; }
    . "$2/env"
  fi
  pactl info >/dev/null 2>&1 || { say "$1 does not answer"; return 1; }
}
stop_server() {
  [ -n "$server_dir" ] || return 0
  if [ "$server_kind" = pulseaudio ]; then "$top/tests/pulse_server.sh" stop "$server_dir" || true
  else "$top/tests/pipewire_server.sh" stop "$server_dir" || true; fi
  server_dir=""
}
server_pids() {
  if [ "$server_kind" = pulseaudio ]; then cat "$server_dir/daemon.pid"
  else cat "$server_dir/pipewire.pid" "$server_dir/pipewire-pulse.pid" "$server_dir/wireplumber.pid"; fi
}

