# Where no sound server runs, the real program plays on ALSA itself: on an
# ALSA configuration of the test's own, the exact tone from Turn On to
# Escape, first through a file over ALSA's null device, then through a test
# device that plays in real time. A device that goes away while the tone
# plays is a Turn Off: the keying lines go down and one box says so.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/port_lib.sh"
PLUGIN="$(dirname "$AUDIO_CHECK")/libsonvex_paced_sink.so"
[ -f "$PLUGIN" ] || fail "no test device at $PLUGIN"
top="$(cd "$(dirname "$0")/../.." && pwd)"
BOX_LOG="$WORK/box.log"
mkdir -p -m 700 "$WORK/run"

# run_plain DEFAULT: sonvex on the keying port with no pulse server in reach
# and ALSA's default as alsa_config.sh makes it.
run_plain() {
  rm -rf "$WORK/alsa"
  local conf
  conf="$(bash "$top/tests/alsa_config.sh" "$WORK/alsa" "$PLUGIN" "$1")"
  write_settings "$PORT"
  : >"$BOX_LOG"; : >"$MODEM_LOG"
  env -u PULSE_SERVER -u PIPEWIRE_RUNTIME_DIR -u PULSE_RUNTIME_PATH XDG_RUNTIME_DIR="$WORK/run" \
    ALSA_CONFIG_PATH="$conf" SONVEX_BOX_LOG="$BOX_LOG" SONVEX_MODEM_LOG="$MODEM_LOG" \
    LD_PRELOAD="$SONVEX_FAKE_MODEM:$BOX_PRELOAD" "$SONVEX" >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
  win="$(wait_window '^Sonvex$')"
  wait_lines "DTR down,RTS down"
}

open_port
for device in null paced; do
  run_plain "$device"
  press "$win" space
  sleep 2.5
  press "$win" Escape
  wait_exit
  "$AUDIO_CHECK" steady "$WORK/alsa/default.raw" 1.5 ||
    fail "$device: the sound on ALSA is not the expected tone; boxes: $(cat "$BOX_LOG"); stderr: $(head -c 300 "$WORK/sonvex.err")"
  [ -s "$BOX_LOG" ] && fail "$device: a box was shown: $(cat "$BOX_LOG")"
  [ "$(line_events)" = "DTR down,RTS down,DTR up,RTS up,DTR down,RTS down,close" ] ||
    fail "$device: the lines did '$(line_events)'"
done

# The device goes away a second into the tone.
run_plain fail=22050
press "$win" space
wait_lines "DTR down,RTS down,DTR up,RTS up,DTR down,RTS down"
for _ in $(seq 100); do grep -q "went away" "$BOX_LOG" && break; sleep 0.05; done
grep -q "The sound output stopped" "$BOX_LOG" || fail "no box for the lost device: $(cat "$BOX_LOG")"
grep -q "went away" "$BOX_LOG" || fail "the box does not say the device went away: $(cat "$BOX_LOG")"
press "$win" Escape
wait_exit
visible '^Sonvex$' && fail "a box was left on screen"
[ -s "$WORK/sonvex.err" ] && grep -v 'XDG_RUNTIME_DIR' "$WORK/sonvex.err" | grep -q . &&
  fail "standard error: $(head -c 300 "$WORK/sonvex.err")"
echo "ok"
