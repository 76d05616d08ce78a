# The keying checker on captures a perfect program would give: it passes them,
# and fails them with one edge two buffers late, with 64 samples dropped, or
# with too little of the message; silence inserted is told apart (status 3).
set -u
A="$1"
work="$(mktemp -d /tmp/sonvex-audio-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT
c="$work/capture.raw"
status=0
expect() {  # expect pass|fail|silence CALLSIGN INTERVAL DOT SECONDS [FAULT]
  local want="$1" got=pass rc=0; shift
  "$A" synth "$c" "$1" "$2" "$3" "$4" ${5:+"$5"} || { echo "synth failed"; status=1; return; }
  "$A" keying "$c" "$1" "$2" "$3" 3 >"$work/out" 2>&1 || rc=$?
  case "$rc" in 0) ;; 3) got=silence ;; *) got=fail ;; esac
  if [ "$got" != "$want" ]; then
    echo "FAIL: expected $want, got $got: $*"; cat "$work/out"; status=1
  fi
}
expect pass nocall 1050 100 6.5
expect pass "a b" 1175 50 6.5
expect pass cq 730 20 6.5
expect pass "r/3" 555 10 6.5
expect fail nocall 1050 100 6.5 late:5
expect fail cq 730 20 6.5 late:40
expect fail "r/3" 555 10 6.5 late:3
expect fail "r/3" 555 10 6.5 gap:4.5
expect fail nocall 1050 100 4
# Silence inserted, the tone going on where it stopped: every run as it
# should be, and the silence told apart (in a mark, in a gap, at a change).
expect silence nocall 1050 100 6.5 silence:4.5
expect silence cq 730 20 6.5 silence:3.3
expect silence "r/3" 555 10 6.5 silence:2.5
[ "$status" -eq 0 ] && echo ok
exit "$status"
