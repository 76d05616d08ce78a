# cpack -G DEB: the listed files, stripped programs, compressed manuals, no
# maintainer scripts, dependencies that are exactly the packages of the
# libraries the programs link, Hamlib's and the sound server's among them
# (and its recommendations and one suggestion), no lintian error.
#   test_deb.sh BUILD_DIR VERSION
. "$(dirname "$0")/lib.sh"
BUILD="$1"; VERSION="$2"
if ! command -v dpkg >/dev/null; then echo "skipped: no dpkg on this system"; exit 77; fi
need cpack; need dpkg-deb; need dpkg-shlibdeps; need lintian; need readelf

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$WORK/cpack.log")"
debs=("$WORK"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb="${debs[0]}"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "sonvex_${VERSION}_${arch}.deb" ] || fail "package file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = sonvex ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "version $(dpkg-deb -f "$deb" Version)"

# Only the control file and the checksums: nothing to run at install time.
mkdir "$WORK/control"
dpkg-deb -e "$deb" "$WORK/control"
members="$(cd "$WORK/control" && ls | LC_ALL=C sort | tr '\n' ' ')"
[ "$members" = "control md5sums " ] || fail "control members: $members"

# The files, under /usr.
dpkg-deb -x "$deb" "$WORK/root"
expected_files | sed 's|^|usr/|' >"$WORK/expected"
(cd "$WORK/root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$WORK/actual"
same_files "the package" "$WORK/expected" "$WORK/actual"
for page in "$WORK"/root/usr/share/man/man*/*; do
  [[ "$page" == *.gz ]] && gzip -t "$page" || fail "$(basename "$page") is not compressed"
done

# Programs and the CAT module stripped; the dependencies are the packages of their libraries.
: >"$WORK/libpackages"
libraries="$(ldconfig -p)"
for program in "$WORK"/root/usr/bin/* "$WORK"/root/usr/lib/*/sonvex/*.so; do
  # Whole outputs first: under pipefail an early-exiting reader fails the pipe.
  sections="$(readelf -S "$program")"
  grep -q '\.symtab' <<<"$sections" && fail "$(basename "$program") is not stripped"
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path="$(awk -v s="$soname" '$1 == s && $NF ~ /^\// && !found {print $NF; found = 1}' <<<"$libraries")"
    [ -n "$path" ] || fail "$soname is not a known library"
    owner="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null)" ||
      fail "no package holds $path"
    echo "${owner%%:*}" >>"$WORK/libpackages"
  done
done
LC_ALL=C sort -u "$WORK/libpackages" >"$WORK/wanted"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | grep -v '^$' |
  LC_ALL=C sort -u >"$WORK/depends"
[ -s "$WORK/depends" ] || fail "no Depends"
if ! cmp -s "$WORK/wanted" "$WORK/depends"; then
  fail "Depends is $(tr '\n' ' ' <"$WORK/depends")but the linked libraries come from $(tr '\n' ' ' <"$WORK/wanted")"
fi
grep -q '^libhamlib[0-9]' "$WORK/depends" || fail "no Hamlib library in Depends: $(tr '\n' ' ' <"$WORK/depends")"
grep -q '^libpulse0$' "$WORK/depends" || fail "no sound server client library in Depends: $(tr '\n' ' ' <"$WORK/depends")"
grep -q '^libpipewire-0.3-0$' "$WORK/depends" || fail "no PipeWire client library in Depends: $(tr '\n' ' ' <"$WORK/depends")"
grep -q 'portaudio' "$WORK/depends" && fail "PortAudio is still in Depends"
# Beyond them: Qt's Wayland plugin and its SVG icon engine, and Hamlib's
# tools (rigctld, rigctl) as a suggestion.
recommends="$(dpkg-deb -f "$deb" Recommends)"
for p in qt6-wayland libqt6svg6; do
  grep -qE "(^|, )$p(,|$)" <<<"$recommends" || fail "Recommends does not name $p: $recommends"
done
[ "$(dpkg-deb -f "$deb" Suggests)" = libhamlib-utils ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"
for field in Pre-Depends Conflicts Breaks Provides; do
  [ -z "$(dpkg-deb -f "$deb" "$field")" ] || fail "unexpected $field: $(dpkg-deb -f "$deb" "$field")"
done

# No lintian error (warnings are shown, not failed).
lintian --fail-on error "$deb" >"$WORK/lintian.log" 2>&1 || fail "lintian: $(grep -v 'root privileges' "$WORK/lintian.log")"
grep -v 'root privileges' "$WORK/lintian.log" || true
echo ok
