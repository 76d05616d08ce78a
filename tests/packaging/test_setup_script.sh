# scripts/setup.sh: on a system without apt it says so in one line and goes
# on; with everything installed it is silent.
#   test_setup_script.sh TOP
. "$(dirname "$0")/lib.sh"
TOP="$1"
mkdir "$WORK/bin"
# A PATH with the shell's own tools but neither dpkg-query nor apt-get.
for tool in bash grep id; do ln -s "$(command -v "$tool")" "$WORK/bin/$tool"; done
out="$(PATH="$WORK/bin" bash -c '. "$1"; sonvex_install_missing cmake no-such-package-here; echo "rc=$?"' _ \
  "$TOP/scripts/setup.sh" 2>&1)"
[ "$(tail -n 1 <<<"$out")" = "rc=0" ] || fail "without apt the set-up fails: $out"
[ "$(wc -l <<<"$out")" -eq 2 ] || fail "without apt the set-up says more than one line: $out"
grep -q "No apt" <<<"$out" || fail "without apt the set-up does not say so: $out"
if command -v dpkg-query >/dev/null; then
  out="$(bash -c '. "$1"; sonvex_install_missing bash coreutils' _ "$TOP/scripts/setup.sh" 2>&1)"
  [ -z "$out" ] || fail "with everything installed the set-up says: $out"
fi
echo ok
