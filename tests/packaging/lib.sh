# Shared steps of the packaging tests: a fresh work folder, removed at the end.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d /tmp/sonvex-pkg.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (./test.sh installs it)"; }

# The expected file list, sorted, without comments.
expected_files() {
  grep -v -e '^#' -e '^$' "$HERE/installed_files.txt" | sed "s|@MULTIARCH@|$(gcc -print-multiarch)|" | LC_ALL=C sort
}

# Compares two sorted lists of files and names every difference.
same_files() {  # same_files WHAT EXPECTED ACTUAL
  local what="$1" extra missing
  missing="$(LC_ALL=C comm -23 "$2" "$3")"
  extra="$(LC_ALL=C comm -13 "$2" "$3")"
  [ -z "$missing" ] || fail "$what lacks: $missing"
  [ -z "$extra" ] || fail "$what has files nobody listed in installed_files.txt: $extra"
}
