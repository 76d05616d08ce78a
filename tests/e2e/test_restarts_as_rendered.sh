# Live equals the renderer where two ticks fall due together: with IdInterval
# a multiple of DotLength every restart meets an element tick, and the window
# must handle them in the renderer's order. The captured runs must equal
# `sonvex-render --timeline`'s, each within one buffer, over 9 restarts.
. "$(dirname "$0")/lib.sh"
RENDER="$(dirname "$SONVEX")/render/sonvex-render"
[ -x "$RENDER" ] || fail "no sonvex-render beside the program"

"$AUDIO_CHECK" prefs nocall 1200 100 >sonvex_prefs.set
keyed_runs 11.5
runs="$RUNS"
# In buffers of 64 samples: the live runs are printed in whole ms (less than
# half a buffer off), the timeline's edges fall on buffer boundaries.
mapfile -t live < <(echo "$runs" | awk '{ printf "%s%d\n", substr($0, 1, 1), int(substr($0, 2) * 22050 / 64000 + 0.5) }')
"$RENDER" --cwid --timeline --seconds 16 --settings sonvex_prefs.set --out "$WORK/render.wav" >"$WORK/timeline.txt" ||
  fail "sonvex-render failed"
mapfile -t rendered < <(awk 'NR > 1 { printf "%s%d\n", kind == "mark" ? "M" : "C", int((($1 - t) * 22050 / 64000) + 0.5) }
  { t = $1; kind = $2 }' "$WORK/timeline.txt")

# The live capture starts on the carrier before the click and ends with a
# partial run at Escape; its first mark is the timeline's first.
[ "${live[0]:0:1}" = C ] || fail "the tone did not start on the carrier: ${live[*]}"
whole=$((${#live[@]} - 2))
covered=0 worst=0
for i in $(seq 0 $((whole - 1))); do
  got="${live[$((i + 1))]}" want="${rendered[$i]:-}"
  [ -n "$want" ] || fail "more live runs than rendered"
  [ "${got:0:1}" = "${want:0:1}" ] || fail "run $((i + 1)) is $got buffers, rendered $want; live: ${live[*]}"
  d=$((${got:1} - ${want:1})); d=${d#-}
  [ "$d" -gt "$worst" ] && worst=$d
  [ "$d" -le 1 ] || fail "run $((i + 1)) is $got buffers, rendered $want; live: ${live[*]}"
  covered=$((covered + ${want:1}))
done
restarts=$((covered * 64000 / 22050 / 1200))
echo "$whole runs over $restarts restarts equal the render within $worst buffer(s)"
[ "$restarts" -ge 8 ] || fail "only $restarts restarts were compared"
echo "ok"
