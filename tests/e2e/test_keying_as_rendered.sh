# Live equals the render of the same click: "cwid" is ticked at a measured
# moment after Turn On, and every edge of the captured keying must be where
# `sonvex-render --cwid-at` puts it for that moment, or one buffer beside it
# (keying within one buffer, 4 ms). The moment is found from the capture (the
# click that puts the most edges on their buffers) and must agree with the
# moments the key was sent between, taken on the monotonic clock and mapped
# to the capture by the arrival of each read.
. "$(dirname "$0")/lib.sh"
RENDER="$(dirname "$SONVEX")/render/sonvex-render"
TIMED_READ="$(dirname "$AUDIO_CHECK")/timed_read"
[ -x "$RENDER" ] || fail "no sonvex-render beside the program"
[ -x "$TIMED_READ" ] || fail "no timed_read beside audio_check"

now() { "$TIMED_READ" now; }
# The capture's reads arrive late by what the server and parec hold: the
# click, mapped through them, may seem this much later than it was.
CAPTURE_SLACK_MS=25

# as_rendered SERVER CALLSIGN INTERVAL DOT SECONDS
as_rendered() {
  local server="$1" callsign="$2" interval="$3" dot="$4" seconds="$5" t0 t1
  use_server "$server"
  "$AUDIO_CHECK" prefs "$callsign" "$interval" "$dot" >sonvex_prefs.set
  rm -f "$WORK/capture.raw" "$WORK/times" "$WORK/pcm"
  mkfifo "$WORK/pcm"
  "$TIMED_READ" record "$WORK/capture.raw" "$WORK/times" <"$WORK/pcm" &
  local reader=$!
  parec -d "$SINK.monitor" --rate=22050 --channels=1 --format=s16le --raw --latency-msec=10 \
    >"$WORK/pcm" 2>"$WORK/parec.err" &
  CAPTURE_PID=$!
  sleep 0.3
  turn_on
  sleep 2.6   # an idle PulseAudio sink starts a new stream up to 2 s late
  expect_route "$server"
  press "$win" Tab   # focus to "cwid"
  t0="$(now)"
  xdotool key space
  t1="$(now)"
  sleep "$seconds"
  press "$win" Escape
  wait_exit
  sleep 0.3
  # parec ends on SIGINT; timed_read then sees the end of its input.
  kill -INT "$CAPTURE_PID" 2>/dev/null || true
  wait "$CAPTURE_PID" 2>/dev/null || true
  CAPTURE_PID=""
  wait "$reader" || fail "timed_read could not record the capture"

  echo "== $server, DotLength $dot, IdInterval $interval, Callsign \"$callsign\", $seconds s"
  "$AUDIO_CHECK" clicked "$WORK/capture.raw" "$callsign" "$interval" "$dot" >"$WORK/clicked.txt" 2>&1 ||
    { cat "$WORK/clicked.txt"; fail "$server: the capture is not the program's keying (see above)"; }
  local zero lo hi fitted n heard0
  zero="$(awk '$1 == "zero" { print $2 }' "$WORK/clicked.txt")"
  read -r _ lo hi fitted n < <(grep '^click ' "$WORK/clicked.txt")
  [ "$n" -ge 10 ] || fail "$server: only $n edges were captured"
  # The click: in the middle of the moments that fit the most edges.
  local at_ns=$(((lo + hi) / 2)) ms
  ms="$(awk -v n="$at_ns" 'BEGIN { printf "%.6f", n / 1e6 }')"
  heard0="$("$TIMED_READ" moment "$WORK/times" "$zero")" || fail "$server: the capture has no timed reads"
  local after_key
  after_key="$(awk -v c="$at_ns" -v h="$heard0" -v a="$t0" 'BEGIN { printf "%.1f", (h + c - a) / 1e6 }')"
  local window_ms
  window_ms="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')"
  echo "click found at $ms ms after the first sound ($fitted of $n edges on their buffer there);" \
    "$after_key ms after the key was sent, which took $window_ms ms"

  local seconds_rendered
  seconds_rendered="$(awk -v n="$at_ns" -v s="$seconds" 'BEGIN { printf "%d", n / 1e9 + s + 2 }')"
  "$RENDER" --cwid-at "$ms" --timeline --seconds "$seconds_rendered" --settings sonvex_prefs.set \
    --out "$WORK/render.wav" >"$WORK/timeline.txt" || fail "sonvex-render failed"
  # Edge by edge, in samples: the live ones in order, the rendered ones from
  # the timeline's milliseconds.
  local report
  report="$(awk '
    FNR == NR { if ($1 == "edge") { live[++n] = $2; kind[n] = $3 } next }
    { want[++m] = int($1 * 22.05 + 0.5); wkind[m] = $2 }
    END {
      bad = 0; exact = 0; worst = 0
      for (i = 1; i <= n; i++) {
        if (i > m) { printf "edge %d (%s at sample %d) is not in the render\n", i, kind[i], live[i]; bad++; continue }
        d = live[i] - want[i]
        if (kind[i] != wkind[i] || d > 64 || d < -64) {
          printf "edge %d: live %s at sample %d, rendered %s at %d (%+.1f ms)\n", i, kind[i], live[i], wkind[i], want[i], d / 22.05
          bad++
        }
        if (d == 0) exact++
        seq = seq sprintf("%+d", d / 64)
        if (d < 0) d = -d
        if (d > worst) worst = d
      }
      printf "live minus rendered, in buffers, edge by edge: %s\n", seq
      printf "%d edges: %d sample for sample as rendered, %d one buffer beside it, %d beyond; worst %.1f ms\n",
        n, exact, n - exact - bad, bad, worst / 22.05
      exit bad > 0
    }' "$WORK/clicked.txt" "$WORK/timeline.txt")" || {
    echo "$report"
    fail "$server: live keying is not the render of the same click within one buffer (4 ms): the program's" \
      "timing, since the tone itself was exact"
  }
  echo "$report" | tail -2
  # The click the edges give must be the one the test made: a later one
  # means the edges came late all together (the moments a buffer is heard
  # are off), an earlier one that they came early.
  awk -v c="$after_key" -v w="$window_ms" -v s="$CAPTURE_SLACK_MS" 'BEGIN { exit !(c >= -4 && c <= w + s) }' ||
    fail "$server: the edges put the click $after_key ms after the key was sent (expected 0 to" \
      "$window_ms ms, the time xdotool took, plus up to $CAPTURE_SLACK_MS ms of capture): every edge" \
      "is off by that much, the program's timing"
}

as_rendered pipewire-pulse cq 730 20 5
as_rendered pulseaudio "a b" 1175 50 5
echo "ok"
