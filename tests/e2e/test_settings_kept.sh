# The real binary leaves a settings file alone, with one line on standard
# error, where writing it back would change it at every start (a value
# holding a double quote) or where the name no longer leads to the file read
# at start (a link that appeared while it ran).
. "$(dirname "$0")/lib.sh"

# start_and_escape: one start and an exit by Escape, the Comport box dismissed.
start_and_escape() {
  start_sonvex
  dismiss_comport_box
  press "$(wait_window '^Sonvex$')" Escape
  wait_exit
}

# A line missing its closing quote: HighFrequency reads as 1300" and would
# shift the values by one at each start if written back.
printf '"DL1ABC"\r\n"1200\r\n"1300"\r\n"8000"\r\n"60"\r\n"0"\r\n' >sonvex_prefs.set
cp sonvex_prefs.set before.set
for run in 1 2; do
  start_and_escape
  cmp -s before.set sonvex_prefs.set || fail "run $run rewrote the file: $(od -c sonvex_prefs.set | head -3)"
  [ "$(grep '^sonvex: ' "$WORK/sonvex.err")" = "sonvex: sonvex_prefs.set left as it was: HighFrequency holds a double quote, which would end the value early at the next start" ] ||
    fail "run $run: standard error was: $(cat "$WORK/sonvex.err")"
done

# No file at start; a link to another file appears while the program runs.
rm -f sonvex_prefs.set
printf 'not the settings\n' >victim
start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
ln -s "$WORK/victim" sonvex_prefs.set
press "$win" Escape
wait_exit
[ "$(cat victim)" = "not the settings" ] || fail "the link's target was written: $(od -c victim | head -3)"
[ -L sonvex_prefs.set ] || fail "the link was replaced"
grep -q "^sonvex: sonvex_prefs.set not written: no file was read at the start, and a symbolic link stands at its name" \
  "$WORK/sonvex.err" || fail "standard error was: $(cat "$WORK/sonvex.err")"
echo "ok"
