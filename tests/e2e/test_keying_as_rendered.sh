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
. "$(dirname "$0")/keying.sh"   # its captures and control stream

now_ns() { "$TIMED_READ" now; }
# The capture's reads arrive late by what the server and parec hold (parec
# asks for 20 ms), or early by what a null sink that rewinds renders ahead
# into its monitor (PulseAudio's, 9 ms seen): the click, mapped through
# them, may seem this much off. So this check catches only edges off all
# together by more; the edge by edge comparison is the fine one.
CAPTURE_SLACK_MS=25

# A failure of one case: said, and the next case still runs.
case_fail() { echo "FAIL: $*" >&2; }

# as_rendered_once SERVER CALLSIGN INTERVAL DOT SECONDS: status 2 when the
# server stalled (see keying.sh), to be measured again, 1 when it failed.
as_rendered_once() {
  local server="$1" callsign="$2" interval="$3" dot="$4" seconds="$5" t0 t1 rc=0
  use_server "$server"
  "$AUDIO_CHECK" prefs "$callsign" "$interval" "$dot" >sonvex_prefs.set
  control_start "$server"
  timed_capture "$CONTROL_SINK" control
  timed_capture "$SINK" program
  : >"$WORK/late.txt"
  lateness_start
  sleep 0.3
  turn_on
  sleep 2.6   # an idle PulseAudio sink starts a new stream up to 2 s late
  expect_route "$server"
  press "$win" Tab   # focus to "cwid"
  t0="$(now_ns)"
  xdotool key space
  t1="$(now_ns)"
  sleep "$seconds"
  press "$win" Escape
  wait_exit
  sleep 0.3
  stop_captures
  lateness_stop
  control_check

  echo "== $server, DotLength $dot, IdInterval $interval, Callsign \"$callsign\", $seconds s"
  "$AUDIO_CHECK" clicked "$WORK/program.raw" "$callsign" "$interval" "$dot" >"$WORK/clicked.txt" 2>&1 || rc=$?
  if grep -qE '^(silence|bad) ' "$WORK/clicked.txt"; then
    grep -v '^edge ' "$WORK/clicked.txt" || true
    if silences_are_the_servers "$WORK/clicked.txt"; then
      echo "the server stalled: a control stream beside the program had its silences at the same moments" \
        "(the machine was too busy for the server, not a fault of the program)"
      return 2
    fi
    case_fail "$server: expected the tone without a gap; came: silence or a broken buffer that the server did" \
      "not have (no control stream had it): the program's fault"
    return 1
  fi
  if [ "$rc" -ne 0 ]; then
    cat "$WORK/clicked.txt"
    case_fail "$server: the capture is not the program's keying (see above)"
    return 1
  fi
  local zero lo hi fitted n heard0
  zero="$(awk '$1 == "zero" { print $2 }' "$WORK/clicked.txt")"
  read -r _ lo hi fitted n < <(grep '^click ' "$WORK/clicked.txt")
  [ "$n" -ge 10 ] || { case_fail "$server: only $n edges were captured"; return 1; }
  # The click: in the middle of the moments that fit the most edges.
  local at_ns=$(((lo + hi) / 2)) ms
  ms="$(awk -v n="$at_ns" 'BEGIN { printf "%.6f", n / 1e6 }')"
  heard0="$("$TIMED_READ" moment "$WORK/program.times" "$zero")" ||
    { case_fail "$server: the capture has no timed reads"; return 1; }
  local after_key
  after_key="$(awk -v c="$at_ns" -v h="$heard0" -v a="$t0" 'BEGIN { printf "%.1f", (h + c - a) / 1e6 }')"
  local window_ms
  window_ms="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')"
  echo "click found at $ms ms after the first sound ($fitted of $n edges on their buffer there);" \
    "$after_key ms after the key was sent, which took $window_ms ms"

  local seconds_rendered
  seconds_rendered="$(awk -v n="$at_ns" -v s="$seconds" 'BEGIN { printf "%d", n / 1e9 + s + 2 }')"
  "$RENDER" --cwid-at "$ms" --timeline --seconds "$seconds_rendered" --settings sonvex_prefs.set \
    --out "$WORK/render.wav" >"$WORK/timeline.txt" || { case_fail "sonvex-render failed"; return 1; }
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
    # Each edge further off came while a process at the program's priority
    # was kept waiting: the machine was too busy to measure.
    local sample late starved=1 samples
    samples="$(echo "$report" | sed -n 's/^edge [0-9]*: live [a-z]* at sample \([0-9]*\),.*/\1/p')"
    # An edge the render does not have is never the machine's doing.
    if [ -z "$samples" ] || grep -q 'is not in the render' <<<"$report"; then starved=0; fi
    while read -r sample; do
      [ -n "$sample" ] || continue
      late="$(starved_at $((zero + sample)))"
      if awk -v w="$late" 'BEGIN { exit !(w > 2) }'; then
        echo "  the edge at sample $sample: a process at the program's priority woke $late ms late just before"
      else
        echo "  the edge at sample $sample: no process at the program's priority was kept waiting then"
        starved=0
      fi
    done <<<"$samples"
    if [ "$starved" -eq 1 ]; then
      echo "the machine kept a process like the program's waiting at each edge further off: too busy to measure" \
        "(not a fault of the program)"
      return 2
    fi
    case_fail "$server: expected every edge on the rendered one or one buffer beside it (keying within 4 ms);" \
      "came: the edges above, further off, while the tone itself was exact: the program's timing"
    return 1
  }
  echo "$report" | tail -2
  # The click was placed where the rules put $fitted edges on their buffers:
  # the render of that click must put exactly those on their samples.
  local exact
  exact="$(echo "$report" | tail -1 | awk '{ print $3 }')"
  if [ "$exact" -ne "$fitted" ]; then
    case_fail "$server: expected the render of the click at $ms ms to have $fitted edges where the live run" \
      "had them, as the timer rules give; came: $exact: sonvex-render is not the rules"
    return 1
  fi
  # The click the edges give must be the one the test made: a later one
  # means the edges came late all together (the moments a buffer is heard
  # are off), an earlier one that they came early.
  awk -v c="$after_key" -v w="$window_ms" -v s="$CAPTURE_SLACK_MS" 'BEGIN { exit !(c >= -s && c <= w + s) }' || {
    case_fail "$server: expected the edges to put the click between $CAPTURE_SLACK_MS ms before the key was" \
      "sent and $CAPTURE_SLACK_MS ms after xdotool ended ($window_ms ms later); came: $after_key ms after it," \
      "so every edge is off by about that much: the program's timing"
    return 1
  }
}

# as_rendered ARGS...: as_rendered_once, measured again while the server stalls.
as_rendered() {
  local attempt rc
  for attempt in 1 2 3; do
    rc=0
    as_rendered_once "$@" || rc=$?
    [ "$rc" -eq 2 ] || return "$rc"
    echo "run $attempt of 3 was starved by the machine; measuring again"
  done
  case_fail "$1: the server stalled in each of 3 runs: the machine is too busy to measure (not a fault of the program)"
  return 1
}

failed=()
as_rendered pipewire-native "r/3" 555 10 5 || failed+=(pipewire-native)
as_rendered pipewire-pulse cq 730 20 5 || failed+=(pipewire-pulse)
as_rendered pulseaudio "a b" 1175 50 5 || failed+=(pulseaudio)
[ ${#failed[@]} -eq 0 ] || fail "live keying is not as rendered on: ${failed[*]}"
echo "ok"
