# Sourced by run.sh and test.sh: installs what is missing, configures, builds.

# What building and running the program needs.
SONVEX_BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev libpulse-dev libpipewire-0.3-dev libasound2-dev
  fonts-dejavu-core libhamlib-dev libqt6svg6 qt6-wayland)
# What the tests, the benchmarks and the package checks add.
SONVEX_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev lintian desktop-file-utils
  appstream libxml2-utils sox libhamlib-utils weston at-spi2-core python3-pyatspi python3 orca openbox
  speech-dispatcher)

# sonvex_install_missing PACKAGE...: installs with apt what is not installed.
sonvex_install_missing() {
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "No apt here (dpkg-query/apt-get): installing nothing; the build needs cmake, a C++20 compiler, pkg-config, Qt 6 Widgets, libpulse, libpipewire-0.3, alsa-lib and Hamlib."
    return 0
  fi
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

# sonvex_build TOP [-DOPTION=VALUE...] [--target TARGET...]: configures build/
# and builds the targets named (everything by default). Quiet: the output goes to
# build/build.log and is shown only when the build fails.
sonvex_build() {
  local top="$1" options=() target=()
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --target) target+=(--target "$2"); shift 2 ;;
      *) options+=("$1"); shift ;;
    esac
  done
  cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null || return 1
  local log="$top/build/build.log"
  if ! cmake --build "$top/build" -j"$(nproc)" "${target[@]}" -- --no-print-directory >"$log" 2>&1; then
    grep -v -E '^\[ *[0-9]+%\] |^(Consolidate compiler generated dependencies|Scanning dependencies) ' "$log" >&2
    echo "The build failed; the whole output is in $log" >&2
    return 1
  fi
  local warnings
  warnings="$(grep -c 'warning:' "$log" || true)"
  [ "$warnings" -eq 0 ] || echo "The build gave $warnings warnings; see $log" >&2
  return 0
}
