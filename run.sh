#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts Sonvex in this folder.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$top/scripts/setup.sh"
sonvex_install_missing "${SONVEX_BUILD_PACKAGES[@]}"
sonvex_build "$top" sonvex
exec "$top/build/sonvex"
