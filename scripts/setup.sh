# Sourced by run.sh and test.sh: installs what is missing, configures, builds.
# Usage: sonvex_setup [extra packages...]

SONVEX_BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev portaudio19-dev libasound2-plugins
  libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core)

sonvex_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# sonvex_build TOP [TARGET]: configures build/ and builds TARGET (everything by default).
sonvex_build() {
  local top="$1" target=()
  [ -n "${2:-}" ] && target=(--target "$2")
  cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  cmake --build "$top/build" -j"$(nproc)" "${target[@]}" -- --no-print-directory
}
