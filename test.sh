#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Starts its own Xvfb,
# a private PulseAudio daemon and a private PipeWire, each with a null sink,
# and stops them at the end.
# Arguments go to ctest, e.g. ./test.sh -L e2e
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$top/scripts/setup.sh"
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}" pulseaudio pulseaudio-utils xvfb xdotool \
  imagemagick x11-utils
sonvex_install_missing pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon alsa-utils
sonvex_build "$top"

work="$(mktemp -d /tmp/sonvex-test.XXXXXX)"
xvfb_pid=""
cleanup() {
  "$top/tests/pulse_server.sh" stop "$work/pulse" || true
  "$top/tests/pipewire_server.sh" stop "$work/pipewire" || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the end-to-end tests.
display=""
for n in $(seq 91 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY="$display"

[ -S "/tmp/.X11-unix/X${display#:}" ] && xdpyinfo -display "$display" >/dev/null 2>&1 ||
  { echo "test.sh: Xvfb did not start on $display; see $work/xvfb.log" >&2; exit 1; }

# The private sound servers. Tests reach PulseAudio through PULSE_SERVER, and
# PipeWire through the variables in $SONVEX_TEST_PIPEWIRE/env (its pulse
# server) or $SONVEX_TEST_PIPEWIRE/alsa.env (its own ALSA route).
mkdir -p "$work/pulse"
"$top/tests/pulse_server.sh" start "$work/pulse" >/dev/null ||
  { echo "test.sh: the private PulseAudio did not start" >&2; exit 1; }
export PULSE_SERVER="unix:$work/pulse/pulse/native"
"$top/tests/pipewire_server.sh" start "$work/pipewire" alsa >/dev/null ||
  { echo "test.sh: the private PipeWire did not start" >&2; exit 1; }
export SONVEX_TEST_PIPEWIRE="$work/pipewire"
echo "test.sh: Xvfb on $display, PulseAudio and PipeWire (pulse and ALSA routes) up"
export SONVEX_TEST_SINK=sonvex_null
export SONVEX_TEST_TOP="$top"

cd "$top/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
