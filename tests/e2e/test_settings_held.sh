# A settings file that another process holds while the program starts is
# not read, and is not replaced at exit either, even once it is free again.
. "$(dirname "$0")/lib.sh"

printf '"K1ABC"\r\n"700"\r\n"800"\r\n"2000"\r\n"50"\r\n"0"\r\n' >sonvex_prefs.set
cp sonvex_prefs.set before.set
# Another program's lock, held until the control window is up.
(exec 9<sonvex_prefs.set; flock -x 9; exec sleep 60) &
holder=$!
trap 'kill "$holder" 2>/dev/null || true; e2e_cleanup' EXIT
for _ in $(seq 100); do flock -n sonvex_prefs.set true || break; sleep 0.02; done
flock -n sonvex_prefs.set true && fail "the file could not be held"
start_sonvex
dismiss_comport_box
win="$(wait_window '^Sonvex$')"
kill "$holder"; wait "$holder" 2>/dev/null || true
flock -n sonvex_prefs.set true || fail "the file is still held"
press "$win" Escape
wait_exit
cmp -s before.set sonvex_prefs.set || fail "the held settings file was replaced: $(od -c sonvex_prefs.set | head -3)"
echo "ok"
