# The real binary's command line: answers without a display, one-line
# complaints with their exit codes, and nothing written on the way out.
#   test_command_line.sh SONVEX VERSION
. "$(dirname "$0")/lib.sh"
SONVEX="$1"; VERSION="$2"
cd "$WORK"

# run ARGS...: runs with no display at all; sets rc, out, err.
run() {
  rc=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$SONVEX" "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
  out="$(cat "$WORK/out")"; err="$(cat "$WORK/err")"
}

for flag in --help -h; do
  run "$flag"
  [ "$rc" -eq 0 ] || fail "$flag exits with $rc; stderr: $err"
  [ -z "$err" ] || fail "$flag writes to stderr: $err"
  for want in "Usage: sonvex" "--desktop" "--version" "sonvex_prefs.set" "current folder" \
              "XDG_CONFIG_HOME/sonvex" ".config/sonvex" "-style" "--style=" "-platform" "Exit status" "  0  " "  1  " "  2  " "  128+n  "; do
    grep -qF -- "$want" "$WORK/out" || fail "$flag does not mention '$want'"
  done
  [ "$(wc -L <"$WORK/out")" -le 80 ] || fail "$flag has lines wider than 80 columns"
done
run --help; help="$out"; run -h
[ "$out" = "$help" ] || fail "-h and --help differ"

run --version
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "--version: exit $rc, stderr: $err"
[ "$out" = "sonvex $VERSION" ] || fail "--version prints '$out', not 'sonvex $VERSION'"

# Unknown arguments, alone or beside good ones: exit 2, one line naming it.
while IFS='|' read -r args named; do
  read -r -a argv <<<"$args"
  [ -n "$args" ] || argv=("")
  run "${argv[@]}"
  [ "$rc" -eq 2 ] || fail "'$args' exits with $rc, not 2"
  [ -z "$out" ] || fail "'$args' writes to stdout: $out"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "'$args' gives not one line: $err"
  grep -qF -- "$named" "$WORK/err" || fail "'$args': the complaint does not name $named: $err"
done <<'CASES'
--bogus|--bogus
-x|-x
-platform|-platform
-style|-style
-platform=offscreen|-platform=offscreen
--help --bogus|--bogus
--desktop extra|extra
|''
CASES

# Without a display: one line naming both variables, exit 1, no file written,
# and --desktop creates no folder before finding that out.
run
[ "$rc" -eq 1 ] || fail "no display: exit $rc, not 1; stderr: $err"
[ -z "$out" ] || fail "no display: writes to stdout: $out"
[ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "no display: not one line: $err"
grep -q DISPLAY <<<"$err" && grep -q WAYLAND_DISPLAY <<<"$err" || fail "no display: '$err' names neither variable"
[ ! -e sonvex_prefs.set ] || fail "no display: a settings file was written"
XDG_CONFIG_HOME="$WORK/config" run --desktop
[ "$rc" -eq 1 ] && [ ! -e "$WORK/config" ] || fail "no display with --desktop: exit $rc, folder made: $(ls "$WORK")"

# Help that cannot be written is a failure, not a success.
rc=0; "$SONVEX" --help >/dev/full 2>"$WORK/err" || rc=$?
[ "$rc" -eq 1 ] || fail "--help to a full device exits with $rc"
grep -q "cannot write" "$WORK/err" || fail "--help to a full device: $(cat "$WORK/err")"
echo ok
