# find_window PATTERN: prints the id of the first visible window whose title
# matches, waiting up to 10 s for it; returns 1 (saying so) if none shows.
# Sourced by the scripts that drive the real binary under a display.
find_window() {
  local id
  for _ in $(seq 200); do
    id="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)"
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.05
  done
  echo "$(basename "$0"): no window $1" >&2
  return 1
}
