# What a blind operator hears: the Orca screen reader, started after the
# program, on a private session and accessibility bus under openbox, its
# speech read from its debug log ("SPEECH OUTPUT" lines). The window and the
# focused button are said at once; Alt+F and Alt+A say the bar's caption,
# value and unit; Right says the new value; Where Am I says the bar's shortcut and
# unit; Space on "Turn On" says "checked", Space on "Turn Off" "not checked".
if [ -z "${SONVEX_ORCA_BUS:-}" ]; then
  for tool in dbus-run-session orca openbox script; do
    command -v "$tool" >/dev/null || { echo "needs $tool (./test.sh installs orca, openbox, speech-dispatcher)" >&2; exit 77; }
  done
  [ -x /usr/libexec/at-spi-bus-launcher ] || { echo "needs at-spi2-core" >&2; exit 77; }
  # A home of its own: Orca writes desktop settings, and those must reach
  # no one else's session.
  home="$(mktemp -d /tmp/sonvex-orca-home.XXXXXX)"
  rc=0
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
    dbus-run-session -- env SONVEX_ORCA_BUS=1 bash "$0" "$@" || rc=$?
  rm -rf "$home"
  exit "$rc"
fi
. "$(dirname "$0")/lib.sh"

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/bus.log" 2>&1 &
BUS_PID=$!
openbox >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
# A window mapped before openbox manages the screen can stay unmapped: wait
# for its check window (the root's property may be left from an earlier one).
wm_up() {
  local id
  id="$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -o '0x[0-9a-f]*')" || return 1
  xprop -id "$id" _NET_WM_NAME 2>/dev/null | grep -q Openbox
}
for _ in $(seq 200); do wm_up && break; sleep 0.05; done
wm_up || fail "openbox did not start: $(cat "$WORK/openbox.log")"
SCRIPT_PID=""
ORCA_MARK="SONVEX_ORCA_RUN=none"
orca_cleanup() {
  if [ -n "$SCRIPT_PID" ]; then
    # Orca does not end on SIGTERM or SIGINT here; its pty's holder goes too.
    for p in $(pgrep -P "$SCRIPT_PID" || true); do kill -9 "$p" 2>/dev/null || true; done
    kill -9 "$SCRIPT_PID" 2>/dev/null || true
  fi
  # Whatever the run started that outlived it (speech-dispatcher, its modules).
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "$ORCA_MARK" && kill -9 "$p" 2>/dev/null || true
  done
  kill "$WM_PID" "$BUS_PID" 2>/dev/null || true
  e2e_cleanup
}
trap orca_cleanup EXIT
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON   # the program turns it on itself
LOG="$WORK/orca.log"

# said: the speech in the log so far, one utterance a line.
said() { grep -a -o "SPEECH OUTPUT: '[^']*'" "$LOG" 2>/dev/null | sed "s/^SPEECH OUTPUT: '//; s/'\$//" || true; }
# hears FROM TEXT...: waits up to 5 s for each TEXT, in order, among the
# utterances after the first FROM; fails with what was said.
hears() {
  local from="$1" got
  shift
  for _ in $(seq 100); do
    got="$(said | tail -n +"$((from + 1))")"
    if awk -v want="$(printf '%s\n' "$@")" '
      BEGIN { n = split(want, w, "\n"); i = 1 }
      i <= n && $0 == w[i] { i++ }
      END { exit i <= n }' <<<"$got"; then
      return 0
    fi
    sleep 0.05
  done
  fail "after $from utterances, expected $(printf "'%s' " "$@")in order; Orca said: $(tr '\n' '|' <<<"$got")"
}
count() { said | wc -l; }

start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"

# Orca after the program. Its own copy of python, not its launcher: the
# launcher refuses to start beside any other Orca of this user, also one on
# another session's bus. The debug file is its terminal, so each line is
# written as it is said.
# Its speech (speech-dispatcher, which it starts) must not play into the test
# servers' sinks, where the next tests capture the program's tone: no pulse
# server for it, and ALSA's default is the null device. The marker finds the
# speech-dispatcher it started, which leaves its process group.
mkdir -p "$WORK/orca-prefs"
printf 'pcm.!default { type null }\n' >"$WORK/alsa-null.conf"
ORCA_MARK="SONVEX_ORCA_RUN=$WORK"
PULSE_SERVER="unix:$WORK/no-sound-server" ALSA_CONFIG_PATH="$WORK/alsa-null.conf" env "$ORCA_MARK" \
  script -qfc "/usr/bin/python3 /usr/bin/orca -u '$WORK/orca-prefs' --debug-file=/dev/tty" "$LOG" \
  </dev/null >/dev/null 2>&1 &
SCRIPT_PID=$!
disown "$SCRIPT_PID"   # ended by orca_cleanup, without the shell's report
hears 0 "Screen reader on." "Sonvex dialog." "Turn On check box not checked."

n="$(count)"; press "$win" alt+f
hears "$n" "Frequency: scroll bar 1000.0." "1000 hertz."
n="$(count)"; press "$win" Right
hears "$n" "1000.1"
n="$(count)"; press "$win" KP_Enter   # Where Am I
hears "$n" "Alt+F" "1000.1 hertz."
n="$(count)"; press "$win" alt+a
hears "$n" "Amplitude: scroll bar -10.0." "-10 decibels."
n="$(count)"; press "$win" Tab
hears "$n" "Turn On check box not checked."
n="$(count)"; press "$win" space
hears "$n" "checked"
n="$(count)"; press "$win" space
hears "$n" "not checked"
press "$win" Escape
wait_exit
echo "ok: $(said | tr '\n' '|')"
