#!/usr/bin/env bash
# What the ALSA wave-out costs while it plays a steady tone, on ALSA devices
# of the tests' own (no sound card, no sound server): the test device that
# plays in real time, at several buffer and period sizes, and ALSA's file
# plugin over its null device (which takes everything at once).
#   bench/alsa_fallback.sh [SECONDS]   after a build with -DSONVEX_TESTS=ON -DSONVEX_BENCH=ON
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
run="$top/build/bench/alsa_fallback_run"
plugin="$top/build/tests/libsonvex_paced_sink.so"
[ -x "$run" ] && [ -f "$plugin" ] || { echo "build first: ./run.sh or ./test.sh" >&2; exit 1; }
work="$(mktemp -d /tmp/sonvex-alsa-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export ALSA_CONFIG_PATH="$("$top/tests/alsa_config.sh" "$work" "$plugin")"
echo "alsa_fallback.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, ${seconds} s each"
for sizes in "882 220" "1323 331" "1764 441" "2205 551" "1764 220"; do
  # shellcheck disable=SC2086
  "$run" "paced:FILE=\"$work/tone.raw\"" "$seconds" $sizes
done
"$run" default "$seconds"
# For comparison: aplay of the same tone at the chosen sizes, on the test device.
if command -v aplay >/dev/null && command -v sox >/dev/null; then
  sox -n -r 22050 -c 1 -b 16 -e signed -t raw "$work/tone.in" synth "$seconds" sine 1000 vol 0.5
  /usr/bin/env time -f "aplay        buffer  1764 period  441 | %e s: process CPU %U+%S s, context switches %c+%w" \
    aplay -q -D "paced:FILE=\"$work/aplay.raw\"" -t raw -f S16_LE -r 22050 -c 1 --buffer-size=1764 \
    --period-size=441 "$work/tone.in"
fi
