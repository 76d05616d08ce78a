# Keying at DotLength 100, 50, 20 and 10 ms through PipeWire (its own stream and its pulse server): each whole
# mark and gap within the tolerance of its nominal length, no gap in the
# tone, with the machine idle and then with every core busy.
. "$(dirname "$0")/lib.sh"
KEY_IDLE=4
KEY_LOADED=3
. "$(dirname "$0")/keying.sh"
status=0
keying_all pipewire-native || status=1
keying_all pipewire-pulse || status=1
[ "$status" -eq 0 ] || fail "keying beyond the tolerance, or a gap in the tone"
echo "ok"
