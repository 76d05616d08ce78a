# Keying accuracy on the real binary. keying_case SERVER CALLSIGN INTERVAL
# DOTLENGTH runs the program once with those settings, keys for KEY_IDLE
# seconds with the machine idle and KEY_LOADED seconds (none at 0) with every
# core busy, and checks one capture of it all with audio_check (which holds
# the tolerance). A run the machine starved (a control stream beside the
# program's had the same silences, or a probe at the program's priority was
# kept waiting where runs went beyond the tolerance) is run again, three
# runs at most.
# Sourced after lib.sh by the keying tests, or run by hand:
#   keying.sh SONVEX AUDIO_CHECK SERVER...   (servers as lib.sh's use_server)
# With SONVEX_KEYING_TABLE set, the worst errors are appended to that file.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then . "$(dirname "$0")/lib.sh"; fi
KEY_IDLE="${KEY_IDLE:-3}"
KEY_LOADED="${KEY_LOADED:-3}"
LOAD_PIDS=()

# One busy loop per core at the user's own priority, as a build or a browser
# would be; each ends by itself after the given seconds.
load_start() {
  local i
  for i in $(seq "$(nproc)"); do
    timeout "$1" bash -c 'while :; do :; done' &
    LOAD_PIDS+=($!)
  done
}

load_stop() {
  local p
  for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  LOAD_PIDS=()
}

now() { date +%s.%N; }

TIMED_READ="$(dirname "$AUDIO_CHECK")/timed_read"
CONTROL_SINK=sonvex_control
CONTROL_MODULE=""
CONTROL_PID=""
PARECS=()
READERS=()

# timed_capture SINK NAME: the sink's monitor into $WORK/NAME.raw, with the
# arrival of each read in $WORK/NAME.times.
timed_capture() {
  rm -f "$WORK/$2.raw" "$WORK/$2.times" "$WORK/$2.fifo"
  mkfifo "$WORK/$2.fifo"
  "$TIMED_READ" record "$WORK/$2.raw" "$WORK/$2.times" <"$WORK/$2.fifo" &
  READERS+=($!)
  parec -d "$1.monitor" --rate=22050 --channels=1 --format=s16le --raw --latency-msec=20 \
    >"$WORK/$2.fifo" 2>>"$WORK/parec.err" &
  PARECS+=($!)
}

stop_captures() {
  local p
  for p in "${PARECS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${PARECS[@]}" "${READERS[@]}"; do wait "$p" 2>/dev/null || true; done
  PARECS=() READERS=()
}

# A control beside the program on the same server: a constant of our own,
# never zero, played without end into a sink of its own and captured as the
# program's is. A silence that comes on both at once is the server's (the
# machine stalled it); one in the program's tone alone is the program's.
# Started once per server, before the program's first stream, so that the
# sinks and streams around the program's stay the same from case to case.
CONTROL_SERVER="" CONTROL_PULSE_SERVER=""
control_start() {
  [ "$CONTROL_SERVER" = "$1" ] && return 0
  control_stop
  CONTROL_MODULE="$(pactl load-module module-null-sink sink_name="$CONTROL_SINK" rate=22050 channels=1 \
    format=s16le)" || fail "the control sink could not be loaded"
  pactl set-default-sink "$SINK"
  tr '\0' '\001' </dev/zero | pacat --raw --rate=22050 --channels=1 --format=s16le -d "$CONTROL_SINK" \
    2>"$WORK/pacat.err" &
  CONTROL_PID=$!
  CONTROL_SERVER="$1" CONTROL_PULSE_SERVER="$PULSE_SERVER"
  sleep 0.5
}

control_stop() {
  if [ -n "$CONTROL_PID" ]; then
    # The pipeline's last process: pacat; tr ends on the broken pipe.
    kill "$CONTROL_PID" 2>/dev/null || true
    wait "$CONTROL_PID" 2>/dev/null || true
  fi
  CONTROL_PID=""
  if [ -n "$CONTROL_MODULE" ]; then
    PULSE_SERVER="$CONTROL_PULSE_SERVER" pactl unload-module "$CONTROL_MODULE" 2>/dev/null || true
  fi
  CONTROL_MODULE="" CONTROL_SERVER=""
}

# Fails unless the control capture holds the constant alone (and silences):
# anything else there came from another stream, and it tells nothing.
control_check() {
  local other
  other="$("$AUDIO_CHECK" silences "$WORK/control.raw" | awk '$1 == "other" { print $2 }')"
  [ "${other:-1}" -eq 0 ] ||
    fail "the control sink played $other samples that are not the control's: another stream reached it" \
      "(the test's setup, not the program)"
}

keying_cleanup() { load_stop; lateness_stop; control_stop; stop_captures; e2e_cleanup; }
trap keying_cleanup EXIT

# Each place the program's tone was not as it should be (audio_check's
# "silence INDEX ..." and "bad INDEX" lines in FILE), its moment, and whether
# the control stream had a silence then; true when it had one at each.
SILENCE_SLACK_MS=50
silences_are_the_servers() {
  local all=0 what index rest at c_index c_length c_at near control
  control="$("$AUDIO_CHECK" silences "$WORK/control.raw")"
  while read -r what index rest; do
    at="$("$TIMED_READ" moment "$WORK/program.times" "$index")"
    near=""
    while read -r _ c_index c_length; do
      [ -n "$c_index" ] || continue
      c_at="$("$TIMED_READ" moment "$WORK/control.times" "$c_index")"
      if awk -v a="$at" -v b="$c_at" -v s="$SILENCE_SLACK_MS" 'BEGIN { d = (a - b) / 1e6; exit !(d <= s && d >= -s) }'
      then near="$c_length samples"; fi
    done <<<"$control"
    [ "$what" = silence ] && what="a silence of ${rest%%:*} samples" || what="a buffer that is neither carrier nor mark"
    if [ -n "$near" ]; then
      echo "  $what at capture sample $index; the control stream had a silence of $near then"
    else
      echo "  $what at capture sample $index; the control stream had no silence within $SILENCE_SLACK_MS ms"
      all=1
    fi
  done < <(grep -E '^(silence|bad) ' "$1")
  return "$all"
}

# A probe at the program's priority beside it: each wake more than 2 ms late
# is a moment a process like the program's could not run.
LATENESS_PID=""
lateness_start() {
  "$TIMED_READ" lateness "$WORK/late.txt" 60 &
  LATENESS_PID=$!
}
lateness_stop() {
  if [ -n "$LATENESS_PID" ]; then
    kill "$LATENESS_PID" 2>/dev/null || true
    wait "$LATENESS_PID" 2>/dev/null || true
  fi
  LATENESS_PID=""
}

# starved_at INDEX: the longest the probe was kept waiting, in ms, in the
# 400 ms before capture sample INDEX of the program's capture was heard and
# the 50 ms after (an edge's tick comes some 140 ms before it is heard).
starved_at() {
  local at
  at="$("$TIMED_READ" moment "$WORK/program.times" "$1")"
  awk -v a="$at" '$1 >= a - 400e6 && $1 <= a + 50e6 && $2 / 1e6 > w { w = $2 / 1e6 } END { print w + 0 }' \
    "$WORK/late.txt" 2>/dev/null || echo 0
}

# True when each run beyond the tolerance in FILE (audio_check keying's
# output) has an edge that the probe saw starved: a wake more than 2 ms late
# around it. Says what it saw.
keying_starved() {
  local all=0 start length edge worst late
  while read -r start length; do
    worst=0
    for edge in "$start" "$(awk -v s="$start" -v l="$length" 'BEGIN { print s + l / 1000 }')"; do
      late="$(starved_at "$(awk -v s="$edge" 'BEGIN { printf "%d", s * 22050 }')")"
      worst="$(awk -v a="$late" -v w="$worst" 'BEGIN { print (a > w ? a : w) }')"
    done
    if awk -v w="$worst" 'BEGIN { exit !(w > 2) }'; then
      echo "  the run at $start s ($length ms): a process at the program's priority woke $worst ms late just before"
    else
      echo "  the run at $start s ($length ms): no process at the program's priority was kept waiting then"
      all=1
    fi
  done < <(awk '/beyond the tolerance/ { for (i = 1; i <= NF; i++) if ($i == "at") print $(i + 1), $2 }' "$1")
  return "$all"
}

# One run; status 0 within the tolerance, 1 not, 2 when the machine was too
# busy to measure: the server stalled (silences on the control stream too),
# or runs beyond the tolerance came where a probe beside the program was
# kept from running.
keying_once() {
  local server="$1" callsign="$2" interval="$3" dot="$4" lead=2.6 t0 loaded
  # PulseAudio's idle null sink starts a new stream up to 2 s late, and the
  # carrier must be heard before the first mark; the program's estimate of
  # when its buffers play settles in the stream's first seconds.
  use_server "$server"
  "$AUDIO_CHECK" prefs "$callsign" "$interval" "$dot" >sonvex_prefs.set
  control_start "$server"
  timed_capture "$CONTROL_SINK" control
  timed_capture "$SINK" program
  : >"$WORK/late.txt"
  lateness_start
  sleep 0.3
  turn_on
  sleep "$lead"
  expect_route "$server"
  press "$win" Tab space   # focus to "cwid" and tick it
  sleep "$KEY_IDLE"
  t0="$(now)"
  if [ "$KEY_LOADED" -gt 0 ]; then load_start $((KEY_LOADED + 2)); sleep "$KEY_LOADED"; fi
  press "$win" Escape
  # The loaded part of the capture: the seconds from the load to Escape, at
  # the end of the tone.
  loaded="$(awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')"
  [ "$KEY_LOADED" -gt 0 ] || loaded=""
  wait_exit
  load_stop
  sleep 0.3
  lateness_stop
  stop_captures
  control_check
  cp "$WORK/program.raw" "$WORK/capture.raw"
  echo "== $server, DotLength $dot, IdInterval $interval, Callsign \"$callsign\"; loaded for the last ${loaded:-0} s"
  local ok=0
  "$AUDIO_CHECK" keying "$WORK/capture.raw" "$callsign" "$interval" "$dot" $loaded >"$WORK/keying.txt" 2>&1 ||
    ok=$?
  if [ "$ok" -ne 0 ]; then
    cat "$WORK/keying.txt"
    cp "$WORK/capture.raw" "$WORK/capture-$server-$dot.raw"   # for a look with KEEP_WORK=1
  fi
  # A server that stalled also disturbs the keying after it (the program
  # learns the new moments), so such a run measures nothing.
  if grep -qE '^(silence|bad) ' "$WORK/keying.txt"; then
    if silences_are_the_servers "$WORK/keying.txt"; then
      echo "the server stalled: a control stream beside the program had its silences at the same moments" \
        "(the machine was too busy for the server, not a fault of the program)"
      ok=2
    elif ! grep -q '^bad ' "$WORK/keying.txt"; then
      echo "expected the tone without a gap; came: silence the server did not have (no control stream had" \
        "it), so the program's stream ran dry: the program's fault"
      ok=1
    else
      echo "expected every buffer the carrier or the mark; came: one that is neither, while the server" \
        "had no stall: the program's fault"
      ok=1
    fi
  elif [ "$ok" -ne 0 ] && grep -q 'beyond the tolerance' "$WORK/keying.txt"; then
    if keying_starved "$WORK/keying.txt"; then
      echo "runs beyond the tolerance came while the machine kept a process like the program's waiting:" \
        "too busy to measure (not a fault of the program)"
      ok=2
    else
      echo "expected each run within the tolerance; came: runs beyond it while a process like the program's" \
        "ran on time: the program's timing"
      ok=1
    fi
  elif [ "$ok" -ne 0 ]; then
    ok=1
  fi
  sed -n 's/^\(before\|all\):/idle:/p; s/^last:/loaded:/p' "$WORK/keying.txt"
  if [ -n "${SONVEX_KEYING_TABLE:-}" ]; then
    sed -n 's/^\(before\|all\):/'"$server $dot"' idle:/p; s/^last:/'"$server $dot"' loaded:/p' "$WORK/keying.txt" \
      >>"$SONVEX_KEYING_TABLE"
    grep -q 'neither carrier nor mark' "$WORK/keying.txt" && echo "$server $dot: a gap in the tone" >>"$SONVEX_KEYING_TABLE"
    [ "$ok" -eq 2 ] && echo "$server $dot: the machine was too busy to measure" >>"$SONVEX_KEYING_TABLE"
  fi
  return "$ok"
}

# keying_case SERVER CALLSIGN INTERVAL DOTLENGTH: a run the server stalled
# says so and is run again, up to three runs in all.
keying_case() {
  local attempt rc
  for attempt in 1 2 3; do
    rc=0
    keying_once "$@" || rc=$?
    [ "$rc" -eq 2 ] || return "$rc"
    echo "run $attempt of 3 was starved by the machine; measuring again"
  done
  echo "$1: each of 3 runs was starved: the machine is too busy to measure (not a fault of the program)" >&2
  return 1
}

# The four unit lengths, each with a callsign and an interval that let a few
# seconds cover whole messages. With "nocall" every 1050 ms the restart falls
# inside the first dash of the O, which then lasts until the next element tick.
# Runs every case and fails at the end if any failed.
keying_all() {
  local failed=()
  keying_case "$1" nocall 1050 100 || failed+=(100)
  keying_case "$1" "a b" 1175 50 || failed+=(50)
  keying_case "$1" cq 730 20 || failed+=(20)
  keying_case "$1" "r/3" 555 10 || failed+=(10)
  [ ${#failed[@]} -eq 0 ] || { echo "$1: keying failed at DotLength ${failed[*]}" >&2; return 1; }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  status=0
  for server in "${@:3}"; do keying_all "$server" || status=1; done
  exit "$status"
fi
