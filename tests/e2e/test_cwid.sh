# "cwid" keys the callsign: the tone moves to 1100 Hz in the pattern of the
# first units of "nocall" (N = dash dot), restarting every second.
. "$(dirname "$0")/lib.sh"

keyed_runs 3.5
runs="$RUNS"
echo "$runs" | tr '\n' ' '; echo
# Expected after the click: carrier, then per second M300 C100 M100 C200 M200 C100.
near() { local got="$1" want="$2"; [ "$got" -ge $((want - 20)) ] && [ "$got" -le $((want + 20)) ]; }
mapfile -t r < <(echo "$runs")
[ "${#r[@]}" -ge 8 ] || fail "too few keying runs: ${r[*]}"
[ "${r[0]:0:1}" = C ] || fail "the tone did not start on the carrier"
want=(M300 C100 M100 C200 M200 C100 M300)
for i in "${!want[@]}"; do
  got="${r[$((i + 1))]}"
  [ "${got:0:1}" = "${want[$i]:0:1}" ] || fail "run $((i + 1)) is $got, expected ${want[$i]}"
  near "${got:1}" "${want[$i]:1}" || fail "run $((i + 1)) is $got, expected ${want[$i]} (within 20 ms)"
done
echo "ok"
