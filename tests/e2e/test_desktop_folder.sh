# Started from the menu (--desktop), the settings file lives in
# $XDG_CONFIG_HOME/sonvex, or ~/.config/sonvex; the folder is made when
# missing, a file already there is read and written back, and the folder
# the program was started in gets nothing. The first-start box names the
# file's full path, on one line of its own text.
. "$(dirname "$0")/lib.sh"

# run_desktop VAR=VALUE...: one run with --desktop under that environment.
run_desktop() {
  : >"$WORK/box.log"
  env -u XDG_CONFIG_HOME SONVEX_BOX_LOG="$WORK/box.log" LD_PRELOAD="$BOX_PRELOAD" "$@" "$SONVEX" --desktop \
    >"$WORK/sonvex.out" 2>"$WORK/sonvex.err" &
  SONVEX_PID=$!
  dismiss_comport_box
  press "$(wait_window '^Sonvex$')" Escape
  wait_exit
}

# The default: ~/.config/sonvex, made with the folders above it.
run_desktop HOME="$WORK/home"
file="$WORK/home/.config/sonvex/sonvex_prefs.set"
[ -f "$file" ] || fail "no settings file in ~/.config/sonvex: $(find "$WORK" -name sonvex_prefs.set)"
[ "$(stat -c %s "$file")" -eq 352 ] || fail "the new settings file is $(stat -c %s "$file") bytes"
[ "$(stat -c %a "$WORK/home/.config")" = 700 ] || fail "~/.config was made with mode $(stat -c %a "$WORK/home/.config")"
[ ! -e "$WORK/sonvex_prefs.set" ] || fail "a settings file was written in the starting folder"
detail="$(sed 's/<[^>]*>//g; s/&quot;/"/g' "$WORK/box.log" | tr '\n' ' ')"  # lines broken only at spaces
grep -qF "Set ComportNumber in $file (written" <<<"$detail" ||
  fail "the box does not name the settings file $file whole: $detail"

# XDG_CONFIG_HOME, with a file of our own there: read, and written back as read.
mkdir -p "$WORK/config/sonvex"
printf '"W1AW"\r\n"700"\r\n"800"\r\n"9000"\r\n"60"\r\n"/dev/null"\r\n\r\n\r\n' >"$WORK/ours"
sed -n 9,17p "$file" >>"$WORK/ours"
cp "$WORK/ours" "$WORK/config/sonvex/sonvex_prefs.set"
run_desktop HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config"
cmp -s "$WORK/ours" "$WORK/config/sonvex/sonvex_prefs.set" ||
  fail "the file in \$XDG_CONFIG_HOME/sonvex was not the one read: $(head -c 40 "$WORK/config/sonvex/sonvex_prefs.set" | od -c | head -3)"

# A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
rm -rf "$WORK/home/.config/sonvex"
run_desktop HOME="$WORK/home" XDG_CONFIG_HOME=relative
[ -f "$WORK/home/.config/sonvex/sonvex_prefs.set" ] || fail "a relative XDG_CONFIG_HOME was used"
[ ! -e "$WORK/relative" ] || fail "a relative XDG_CONFIG_HOME made a folder"

# A folder that cannot be made: one line and exit 1, before any window.
touch "$WORK/blocked"
rc=0; env XDG_CONFIG_HOME="$WORK/blocked" "$SONVEX" --desktop >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" -eq 1 ] || fail "an unusable settings folder gives exit $rc"
grep -q "cannot use the settings folder $WORK/blocked/sonvex" "$WORK/err" || fail "unusable folder: $(cat "$WORK/err")"
echo ok
