# cmake --install into a staging folder: exactly the listed files, a valid
# desktop entry, icon, metadata and manual, and an installed program that runs.
#   test_install.sh BUILD_DIR VERSION
. "$(dirname "$0")/lib.sh"
BUILD="$1"; VERSION="$2"
need desktop-file-validate; need appstreamcli; need xmllint; need strings; need nm
stage="$WORK/stage"

DESTDIR="$stage" cmake --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$WORK/install.log")"
usr="$stage/usr"
[ -d "$usr" ] || fail "nothing was installed under the prefix: $(ls -R "$stage" | head)"
outside="$(cd "$stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)"
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

expected_files >"$WORK/expected"
(cd "$usr" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$WORK/actual"
same_files "the install" "$WORK/expected" "$WORK/actual"

# Programs run; data files and the CAT module are not executable.
while read -r f; do
  case "$f" in
    bin/*) [ -x "$usr/$f" ] || fail "$f is not executable" ;;
    *) [ ! -x "$usr/$f" ] || fail "$f is executable" ;;
  esac
done <"$WORK/expected"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$usr/bin/sonvex" --version)" || fail "the installed sonvex --version fails"
[ "$out" = "sonvex $VERSION" ] || fail "the installed sonvex says '$out'"
out="$("$usr/bin/sonvex-render" --version)" || fail "the installed sonvex-render --version fails"
[ "$out" = "sonvex-render $VERSION" ] || fail "the installed sonvex-render says '$out'"
(cd "$WORK" && "$usr/bin/sonvex-render" --cwid --seconds 1 --out id.wav) || fail "the installed sonvex-render fails"

# The program finds the CAT module where it is installed: the folder it
# looks in, relative to its own, leads to the module, which has its entry.
from_bin="$(strings -a "$usr/bin/sonvex" | grep -x '\.\./.*/sonvex/' | head -1)"
[ -n "$from_bin" ] || fail "the installed sonvex names no module folder"
module="$usr/bin/${from_bin}libsonvex-hamlib.so"
[ -f "$module" ] || fail "the installed sonvex looks for its CAT module at $module, where there is none"
nm -D --defined-only "$module" | grep -q ' T sonvex_hamlib_ptt_new$' || fail "the CAT module lacks its entry"
[ "$(soxi -s "$WORK/id.wav")" = 22050 ] || fail "the installed sonvex-render wrote $(soxi -s "$WORK/id.wav") samples"

# The menu entry: valid, starting the installed program the desktop way,
# with an icon that is installed, in the audio and ham radio menus.
desktop="$(ls "$usr"/share/applications/*.desktop)"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
grep -qx 'Exec=sonvex --desktop' "$desktop" || fail "the entry does not run 'sonvex --desktop'"
# Docks match the running window to the entry by its class, Qt's "sonvex".
grep -qx 'StartupWMClass=sonvex' "$desktop" || fail "the entry does not name the window class"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ -f "$usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon is not installed"
categories="$(sed -n 's/^Categories=//p' "$desktop")"
for c in AudioVideo HamRadio; do
  [[ ";$categories" == *";$c;"* ]] || fail "Categories '$categories' lacks $c"
done
xmllint --noout "$usr/share/icons/hicolor/scalable/apps/$icon.svg" || fail "the icon is not well-formed SVG"

# The metadata names that entry and passes the validator (no network).
metainfo="$(ls "$usr"/share/metainfo/*.metainfo.xml)"
appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli rejects $metainfo"
grep -qF "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" ||
  fail "the metadata does not launch $(basename "$desktop")"
grep -qF "<release version=\"$VERSION\"" "$metainfo" || fail "the metadata has no release $VERSION"

# The manual: compressed, renders without a warning, for this version, and
# documents what a user needs.
for page in "$usr"/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$page is not gzip"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
done
man="$(zcat "$usr/share/man/man1/sonvex.1.gz")"
grep -qF "\"sonvex $VERSION\"" <<<"$man" || fail "sonvex.1 is not for version $VERSION"
for want in sonvex_prefs.set Callsign LowFrequency HighFrequency IdInterval DotLength ComportNumber \
            /dev/ttyS0 /dev/ttyUSB0 dialout PULSE_SINK "EXIT STATUS" XDG_CONFIG_HOME; do
  grep -qF -- "$want" <<<"$man" || fail "sonvex.1 does not mention $want"
done
echo ok
