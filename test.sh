#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Starts its own Xvfb
# and a private PulseAudio daemon with a null sink, and stops both at the end.
# Arguments go to ctest, e.g. ./test.sh -L e2e
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$top/scripts/setup.sh"
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}" pulseaudio pulseaudio-utils xvfb xdotool \
  imagemagick x11-utils
sonvex_build "$top"

work="$(mktemp -d /tmp/sonvex-test.XXXXXX)"
xvfb_pid=""
cleanup() {
  "$top/tests/pulse_server.sh" stop "$work/pulse" || true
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

# The private sound server; tests reach it through PULSE_SERVER.
mkdir -p "$work/pulse"
"$top/tests/pulse_server.sh" start "$work/pulse" >/dev/null
export PULSE_SERVER="unix:$work/pulse/pulse/native"
export SONVEX_TEST_SINK=sonvex_null
export SONVEX_TEST_TOP="$top"

cd "$top/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
