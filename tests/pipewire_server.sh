#!/usr/bin/env bash
# A private PipeWire (pipewire, wireplumber, pipewire-pulse on a session bus of
# its own) with a null sink at 22050 Hz, mono, s16le, as most desktops run it.
#   pipewire_server.sh start DIR [pulse|alsa]  starts it in DIR, waits until it
#       answers, prints the pid of pipewire. Writes DIR/env, the variables of
#       the pulse route (". DIR/env"): ALSA's default is the pulse plugin
#       talking to pipewire-pulse. With "alsa", also DIR/alsa.env, the route
#       pipewire-alsa sets up (a Debian 12 GNOME desktop): ALSA's "default" is
#       PipeWire's own plugin and there is no pulse plugin; pipewire-pulse
#       still runs, for captures.
#   pipewire_server.sh signal DIR SIG   sends SIG to pipewire, wireplumber and
#       pipewire-pulse (STOP, CONT, KILL: a server that hangs or dies)
#   pipewire_server.sh stop DIR          stops everything started in DIR, by pid
# The sink is "sonvex_null"; captures of its monitor are bit-exact, since the
# graph runs at 22050 Hz.
set -u
cmd="$1"; dir="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
parts=(pipewire-pulse wireplumber pipewire dbus)

say() { echo "pipewire_server.sh: $*" >&2; }

# pipewire-alsa conflicts with pulseaudio, so it is unpacked, never installed.
pipewire_alsa_files() {
  local cache="${SONVEX_PIPEWIRE_ALSA_CACHE:-$here/../build/pipewire-alsa}"
  if [ -z "$(find "$cache/root" -name libasound_module_pcm_pipewire.so 2>/dev/null)" ]; then
    mkdir -p "$cache" && rm -rf "$cache/root" "$cache"/*.deb
    (cd "$cache" && apt-get download pipewire-alsa >"$cache/download.log" 2>&1) ||
      { say "apt-get download pipewire-alsa failed; see $cache/download.log"; return 1; }
    dpkg -x "$cache"/pipewire-alsa_*.deb "$cache/root" || return 1
  fi
  [ -n "$(find "$cache/root" -name libasound_module_pcm_pipewire.so)" ] ||
    { say "no PipeWire ALSA plugin in $cache"; return 1; }
  echo "$cache/root"
}

# ALSA_CONFIG_PATH names a copy of the stock alsa.conf whose one conf.d is
# ours: the stock files without the pulse ones, plus pipewire-alsa's, with the
# plugins named by absolute path since they are not in alsa-lib's folder.
alsa_route() {
  local root conf="$dir/alsa" f lib
  root="$(pipewire_alsa_files)" || return 1
  lib="$(dirname "$(find "$root" -name libasound_module_pcm_pipewire.so | head -1)")"
  mkdir -p "$conf/conf.d"
  for f in /etc/alsa/conf.d/*.conf; do
    case "$(basename "$f")" in 99-pulse.conf | 50-pulseaudio.conf | *pipewire*) continue ;; esac
    cp -L "$f" "$conf/conf.d/"
  done
  {
    echo "pcm_type.pipewire { lib \"$lib/libasound_module_pcm_pipewire.so\" }"
    echo "ctl_type.pipewire { lib \"$lib/libasound_module_ctl_pipewire.so\" }"
    cat "$root/usr/share/alsa/alsa.conf.d/50-pipewire.conf"
  } >"$conf/conf.d/50-pipewire.conf"
  cp "$root/usr/share/alsa/alsa.conf.d/99-pipewire-default.conf" "$conf/conf.d/"
  # The stock file loads /var/lib, /usr/etc and /etc conf.d folders: only ours.
  awk -v d="$conf/conf.d" '
    /"\/var\/lib\/alsa\/conf.d"/ { print "\t\t\t\"" d "\""; next }
    /"\/usr\/etc\/alsa\/conf.d"/ || /"\/etc\/alsa\/conf.d"/ { next }
    { print }' /usr/share/alsa/alsa.conf >"$conf/alsa.conf"
  grep -q "$conf/conf.d" "$conf/alsa.conf" || { say "the stock alsa.conf has an unknown shape"; return 1; }
  { cat "$dir/env"; echo "export ALSA_CONFIG_PATH=$conf/alsa.conf"; } >"$dir/alsa.env"
}

start_part() {  # start_part NAME COMMAND...: in the background, pid in DIR/NAME.pid
  local name="$1"; shift
  setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

alive() { kill -0 "$(cat "$dir/$1.pid" 2>/dev/null)" 2>/dev/null; }

wait_for() {  # wait_for WHAT PART COMMAND...: up to 10 s
  local what="$1" part="$2"; shift 2
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    alive "$part" || { say "$part ended before $what; see $dir/$part.log"; return 1; }
    sleep 0.05
  done
  say "timed out waiting for $what; see $dir/*.log"
  return 1
}

stop_all() {
  local p pid
  for p in "${parts[@]}"; do
    [ -f "$dir/$p.pid" ] || continue
    pid="$(cat "$dir/$p.pid")"
    kill -CONT "$pid" 2>/dev/null
    kill "$pid" 2>/dev/null
    for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
    rm -f "$dir/$p.pid"
  done
}

case "$cmd" in
start)
  route="${3:-pulse}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  chmod 700 "$dir"
  mkdir -p "$dir/home" "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  # The graph at the program's rate: nothing is resampled.
  cat >"$dir/config/pipewire/pipewire.conf.d/10-sonvex-rate.conf" <<'CONF'
context.properties = {
    default.clock.rate          = 22050
    default.clock.allowed-rates = [ 22050 ]
}
CONF
  # Only the null sink: the machine's own devices are never opened.
  cat >"$dir/config/wireplumber/main.lua.d/51-sonvex-no-devices.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/51-sonvex-no-devices.lua"

  base=(env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER -u ALSA_CONFIG_PATH -u PIPEWIRE_REMOTE
    -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR="$dir" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config"
    XDG_STATE_HOME="$dir/state" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  start_part dbus "${base[@]}" dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile
  wait_for "the session bus" dbus test -S "$dir/bus" || { stop_all; exit 1; }
  start_part pipewire "${base[@]}" pipewire
  wait_for "pipewire's socket" pipewire test -S "$dir/pipewire-0" || { stop_all; exit 1; }
  start_part wireplumber "${base[@]}" wireplumber
  start_part pipewire-pulse "${base[@]}" pipewire-pulse
  pa=(env PULSE_SERVER="unix:$dir/pulse/native" pactl)
  wait_for "pipewire-pulse" pipewire-pulse "${pa[@]}" info || { stop_all; exit 1; }
  "${pa[@]}" load-module module-null-sink sink_name=sonvex_null rate=22050 channels=1 format=s16le \
    >"$dir/null-sink.module" || { say "the null sink could not be loaded"; stop_all; exit 1; }
  "${pa[@]}" set-default-sink sonvex_null
  is_default() { [ "$("${pa[@]}" get-default-sink 2>/dev/null)" = sonvex_null ]; }
  wait_for "wireplumber to make the null sink the default" wireplumber is_default || { stop_all; exit 1; }

  {
    echo "export PULSE_SERVER=unix:$dir/pulse/native"
    echo "export PIPEWIRE_RUNTIME_DIR=$dir"
  } >"$dir/env"
  if [ "$route" = alsa ]; then
    alsa_route || { stop_all; exit 1; }
    # The route really plays: ALSA's default reaches the server.
    (. "$dir/alsa.env" && head -c 4410 /dev/zero | timeout 5 aplay -q -D default -t raw -f S16_LE -r 22050 -c 1) \
      >"$dir/alsa-check.log" 2>&1 ||
      { say "ALSA's default does not reach PipeWire; see $dir/alsa-check.log"; stop_all; exit 1; }
  elif [ "$route" != pulse ]; then
    say "unknown route '$route' (pulse or alsa)"; stop_all; exit 1
  fi
  cat "$dir/pipewire.pid"
  ;;
signal)
  for p in pipewire-pulse wireplumber pipewire; do
    [ -f "$dir/$p.pid" ] && kill -"$3" "$(cat "$dir/$p.pid")" 2>/dev/null
  done
  exit 0
  ;;
stop)
  stop_all
  ;;
*)
  say "usage: pipewire_server.sh start DIR [pulse|alsa] | signal DIR SIG | stop DIR"
  exit 2
  ;;
esac
