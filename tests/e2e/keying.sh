# Keying accuracy on the real binary. keying_case SERVER CALLSIGN INTERVAL
# DOTLENGTH runs the program once with those settings, keys for KEY_IDLE
# seconds with the machine idle and KEY_LOADED seconds (none at 0) with every
# core busy, and checks one capture of it all with audio_check (which holds
# the tolerance). Sourced after lib.sh by the keying tests, or run by hand:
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

keying_cleanup() { load_stop; e2e_cleanup; }
trap keying_cleanup EXIT

now() { date +%s.%N; }

keying_case() {
  local server="$1" callsign="$2" interval="$3" dot="$4" lead=2.6 t0 loaded
  # PulseAudio's idle null sink starts a new stream up to 2 s late, and the
  # carrier must be heard before the first mark; the program's estimate of
  # when its buffers play settles in the stream's first seconds.
  use_server "$server"
  "$AUDIO_CHECK" prefs "$callsign" "$interval" "$dot" >sonvex_prefs.set
  start_capture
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
  stop_capture
  echo "== $server, DotLength $dot, IdInterval $interval, Callsign \"$callsign\"; loaded for the last ${loaded:-0} s"
  local ok=0
  "$AUDIO_CHECK" keying "$WORK/capture.raw" "$callsign" "$interval" "$dot" $loaded >"$WORK/keying.txt" 2>&1 ||
    ok=1
  [ "$ok" -eq 0 ] || cat "$WORK/keying.txt"
  sed -n 's/^\(before\|all\):/idle:/p; s/^last:/loaded:/p' "$WORK/keying.txt"
  if [ -n "${SONVEX_KEYING_TABLE:-}" ]; then
    sed -n 's/^\(before\|all\):/'"$server $dot"' idle:/p; s/^last:/'"$server $dot"' loaded:/p' "$WORK/keying.txt" \
      >>"$SONVEX_KEYING_TABLE"
    grep -q 'neither carrier nor mark' "$WORK/keying.txt" && echo "$server $dot: a gap in the tone" >>"$SONVEX_KEYING_TABLE"
  fi
  return "$ok"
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
