# The exact tone through PipeWire, on its pulse server and on its own
# stream, from Turn On to Escape.
. "$(dirname "$0")/lib.sh"

for server in pipewire-pulse pipewire-native; do
  use_server "$server"
  rm -f sonvex_prefs.set
  start_capture
  turn_on
  sleep 1
  expect_route "$server"
  sleep 1   # PipeWire starts a new stream at once
  press "$win" Escape
  wait_exit
  stop_capture
  "$AUDIO_CHECK" steady "$WORK/capture.raw" 1.2 || fail "$server: the captured sound is not the expected tone"
  [ "$(stat -c %s sonvex_prefs.set)" -eq 352 ] || fail "$server: the settings file was not written"
done
echo "ok"
