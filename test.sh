#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Starts its own Xvfb,
# a private PulseAudio daemon and a private PipeWire, each with a null sink,
# and stops them at the end.
# Arguments go to ctest, e.g. ./test.sh -L e2e
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$top/scripts/setup.sh"
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}" "${SONVEX_TEST_PACKAGES[@]}" pulseaudio \
  pulseaudio-utils xvfb xdotool imagemagick x11-utils
sonvex_install_missing pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon alsa-utils libxcb1-dev
sonvex_build "$top" -DSONVEX_TESTS=ON -DSONVEX_BENCH=ON

work="$(mktemp -d /tmp/sonvex-test.XXXXXX)"
cleanup() {
  "$top/tests/pulse_server.sh" stop "$work/pulse" || true
  # The servers' logs stay for a look after a failure.
  mkdir -p "$top/build/server-logs"
  cp "$work/pulse/daemon.log" "$top/build/server-logs/pulseaudio.log" 2>/dev/null || true
  cp "$work/pipewire/"*.log "$work/x/xvfb.log" "$top/build/server-logs/" 2>/dev/null || true
  "$top/tests/pipewire_server.sh" stop "$work/pipewire" || true
  "$top/tests/xvfb_server.sh" stop "$work/x" || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the end-to-end tests, checked to answer.
display="$("$top/tests/xvfb_server.sh" start "$work/x")" ||
  { echo "test.sh: Xvfb did not start; see $work/x/xvfb.log" >&2; exit 1; }
export DISPLAY="$display"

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
# The program would take a PipeWire of the desktop's own where one runs:
# tests keep to the private servers' pulse route unless they name another.
export SONVEX_PIPEWIRE_NATIVE=0
export SONVEX_TEST_TOP="$top"

cd "$top/build"
# Every test runs once: a test that can be starved by a busy machine detects
# that itself and says so.
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
