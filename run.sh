#!/usr/bin/env bash
# Installs what is missing, builds the program and sonvex-render into build/
# (no tests, no benchmarks, so no test libraries are needed) and starts the
# program in this folder.
# Arguments go to the program, e.g. ./run.sh --desktop
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$top/scripts/setup.sh"
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}"
sonvex_build "$top" -DSONVEX_TESTS=OFF -DSONVEX_BENCH=OFF --target sonvex --target sonvex-render
exec "$top/build/sonvex" "$@"
