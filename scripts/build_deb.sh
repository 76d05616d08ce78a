#!/usr/bin/env bash
# Builds the Debian package of the program alone (no tests, no benchmarks)
# into build/ and prints its path. Install it with: sudo apt install ./build/sonvex_*.deb
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$top/scripts/setup.sh"
# dpkg-shlibdeps (dpkg-dev) finds the packages of the linked libraries.
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}" dpkg-dev
sonvex_build "$top" -DSONVEX_TESTS=OFF -DSONVEX_BENCH=OFF
cd "$top/build"
rm -f sonvex_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; echo "cpack failed; see $top/build/cpack.log" >&2; exit 1; }
ls "$top"/build/sonvex_*.deb
