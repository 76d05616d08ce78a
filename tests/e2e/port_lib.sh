# The keying port of the end-to-end tests, sourced after lib.sh: a
# pseudo-terminal whose master side pty_hold keeps open, given modem lines by
# the LD_PRELOAD stand-in (tests/modem/fake_modem_lines.c), whose log shows
# every line change, every open and the port's close.
if [ -z "${SONVEX_FAKE_MODEM:-}" ] || [ ! -f "$SONVEX_FAKE_MODEM" ] || [ -z "${SONVEX_PTY_HOLD:-}" ]; then
  echo "needs the modem-line stand-in and pty_hold that tests/CMakeLists.txt names" >&2
  exit 77
fi
HOLD_PID=""
PORT=""
MODEM_LOG="$WORK/modem.log"
# Flags of the port's open: O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, as the log shows them.
PORT_OPEN_FLAGS=80902
EXTRA_CLEANUP=":"
port_cleanup() {
  eval "$EXTRA_CLEANUP" || true
  [ -n "$HOLD_PID" ] && kill "$HOLD_PID" 2>/dev/null || true
  e2e_cleanup
}
trap port_cleanup EXIT

# Holds a fresh pseudo-terminal; sets PORT to its slave's path.
open_port() {
  "$SONVEX_PTY_HOLD" >"$WORK/pty.txt" &
  HOLD_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/pty.txt" ] && break; sleep 0.02; done
  PORT="$(head -1 "$WORK/pty.txt")"
  [ -c "$PORT" ] || fail "no pseudo-terminal to use as the port"
}

# The six values, the defaults but ComportNumber; the program writes the rest.
write_settings() {
  printf '"nocall"\r\n"1000"\r\n"1100"\r\n"1000"\r\n"100"\r\n"%s"\r\n' "$1" >sonvex_prefs.set
}
# The size of the whole file the program writes for that ComportNumber.
settings_size() { echo $((351 + ${#1})); }

# Starts sonvex over the stand-in with a fresh log.
start_keyed() {
  : >"$MODEM_LOG"
  SONVEX_MODEM_LOG="$MODEM_LOG" LD_PRELOAD="$SONVEX_FAKE_MODEM" "$SONVEX" \
    >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
}

# The port's line changes and its close so far, in order: "DTR down,RTS down,...".
line_events() {
  awk -v p="$PORT" '$NF == p && ($2 == "DTR" || $2 == "RTS") { printf "%s%s %s", s, $2, $3; s = "," }
                    $2 == "close" && $3 == p { printf "%sclose", s; s = "," }' "$MODEM_LOG"
}

# Waits until the events are exactly these.
wait_lines() {
  local want="$1"
  for _ in $(seq 100); do [ "$(line_events)" = "$want" ] && return 0; sleep 0.05; done
  fail "the lines did '$(line_events)', not '$want'"
}

# Time stamp of the last log line matching the pattern.
last_stamp() { grep -E "$1" "$MODEM_LOG" | tail -1 | cut -d' ' -f1; }

# The settings file is written whole before the lines go down for the last time.
expect_written_before_lines_down() {
  local size written down
  size="$(stat -c %s sonvex_prefs.set)"
  [ "$size" -eq "$(settings_size "$1")" ] || fail "the settings file is $size bytes, not $(settings_size "$1")"
  written="$(last_stamp ' open \S*sonvex_prefs\.set')"
  down="$(last_stamp " DTR down $PORT\$")"
  [ -n "$written" ] && [ -n "$down" ] && [ "$written" -lt "$down" ] ||
    fail "the lines went down ($down) before the settings file was written ($written)"
}

# Waits for sonvex to end; sets RC to its exit code.
wait_end() {
  RC=0
  for _ in $(seq 200); do kill -0 "$SONVEX_PID" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$SONVEX_PID" 2>/dev/null && fail "sonvex did not end"
  wait "$SONVEX_PID" || RC=$?
  SONVEX_PID=""
}

# The lock file of the port in /run/lock: held by the program while it runs,
# gone after. Not checked where this user cannot write the folder.
expect_lock() {
  local file="/run/lock/LCK..${PORT##*/}"
  [ -w /run/lock ] || return 0
  if [ "$1" = held ]; then
    [ "$(tr -d ' \n' <"$file" 2>/dev/null)" = "$SONVEX_PID" ] || fail "no lock file $file of process $SONVEX_PID"
  else
    [ ! -e "$file" ] || fail "the lock file $file was left behind"
  fi
}
