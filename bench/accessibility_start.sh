#!/usr/bin/env bash
# What keeping accessibility on from the start costs: the time from the
# program's start to its first window, and its CPU use while it sits idle
# with the window shown, with no screen reader running.
#   bench/accessibility_start.sh [RUNS] [IDLE_SECONDS] [BINARY...]
# Each binary (build/sonvex by default; pass an older build to compare) runs
# RUNS times (5 by default) in each of two sessions of its own, under its
# own Xvfb: "no bus" (no session bus at all) and "a11y bus" (a session bus
# with the accessibility bus running and the desktop settings asking for no
# accessibility, as on a desktop without a screen reader). Prints the median
# and the worst of each; the start is polled every few milliseconds, CPU
# time is counted in the kernel's ticks (10 ms).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-5}"
idle="${2:-5}"
shift $(( $# > 2 ? 2 : $# ))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$top/build/sonvex")
for i in "${!binaries[@]}"; do
  b="${binaries[$i]}"
  [ -x "$b" ] || { echo "no program at $b: build first" >&2; exit 1; }
  binaries[$i]="$(cd "$(dirname "$b")" && pwd)/$(basename "$b")"
done

if [ -z "${SONVEX_BENCH_SESSION:-}" ]; then
  work="$(mktemp -d /tmp/sonvex-a11y-bench.XXXXXX)"
  trap '"$top/tests/xvfb_server.sh" stop "$work/x" || true; rm -rf "$work"' EXIT
  DISPLAY="$("$top/tests/xvfb_server.sh" start "$work/x")" || { echo "accessibility_start.sh: no display" >&2; exit 1; }
  export DISPLAY
  echo "accessibility_start.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$runs runs, $idle s idle"
  for b in "${binaries[@]}"; do
    for session in "no bus" "a11y bus"; do
      if [ "$session" = "no bus" ]; then
        env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" SONVEX_BENCH_SESSION=1 \
          bash "$0" "$runs" "$idle" "$b" | sed "s|^|$(basename "$(dirname "$b")")/$(basename "$b"), $session: |"
      else
        mkdir -p "$work/home"
        HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
          SONVEX_BENCH_SESSION=2 dbus-run-session -- bash "$0" "$runs" "$idle" "$b" 2>/dev/null |
          sed "s|^|$(basename "$(dirname "$b")")/$(basename "$b"), $session: |"
      fi
    done
  done
  exit 0
fi

# One binary in this session.
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON
bus=""
if [ "$SONVEX_BENCH_SESSION" = 2 ]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  bus=$!
  sleep 0.5
fi
dir="$(mktemp -d /tmp/sonvex-a11y-run.XXXXXX)"
pid=""
finish() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
  rm -rf "$dir"
}
trap finish EXIT
cd "$dir"
ticks="$(getconf CLK_TCK)"
starts=() startCpus=() cpus=()
for _ in $(seq "$runs"); do
  rm -f sonvex_prefs.set
  t0="$(date +%s%N)"
  "$1" >/dev/null 2>&1 &
  pid=$!
  box=""
  for _ in $(seq 2000); do
    box="$(xdotool search --onlyvisible --name '^Comport$' 2>/dev/null | head -1 || true)"
    [ -n "$box" ] && break
    sleep 0.005
  done
  [ -n "$box" ] || { echo "no first window"; exit 1; }
  t1="$(date +%s%N)"
  read -r -a s <"/proc/$pid/stat"
  starts+=("$(( (t1 - t0) / 1000000 ))")
  startCpus+=("$(( (s[13] + s[14]) * 1000 / ticks ))")
  xdotool windowfocus --sync "$box" key Return
  for _ in $(seq 400); do
    xdotool search --onlyvisible --name '^Sonvex$' >/dev/null 2>&1 && break
    sleep 0.005
  done
  sleep 1
  read -r -a s <"/proc/$pid/stat"
  before=$(( s[13] + s[14] ))
  sleep "$idle"
  read -r -a s <"/proc/$pid/stat"
  after=$(( s[13] + s[14] ))
  cpus+=("$(( (after - before) * 1000 / ticks ))")
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -1; }
echo "start to first window median $(median "${starts[@]}") ms, worst $(worst "${starts[@]}") ms," \
  "CPU by then median $(median "${startCpus[@]}") ms; idle CPU median $(median "${cpus[@]}") ms," \
  "worst $(worst "${cpus[@]}") ms in $idle s"
