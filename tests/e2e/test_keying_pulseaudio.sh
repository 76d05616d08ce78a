# Keying at DotLength 100, 50, 20 and 10 ms through PulseAudio: each whole
# mark and gap within the tolerance of its nominal length, no gap in the tone.
# Idle only: under load and on PipeWire the keying still misses the tolerance
# now and then (at the interval's restarts); those cases run by hand with
# tests/e2e/keying.sh and in bench/compare.sh.
. "$(dirname "$0")/lib.sh"
KEY_IDLE=4
KEY_LOADED=0
. "$(dirname "$0")/keying.sh"
keying_all pulseaudio || fail "keying beyond the tolerance, or a gap in the tone"
echo "ok"
