#!/usr/bin/env bash
# An ALSA configuration of the tests' own, with no sound card and no sound
# server behind any device, for ALSA_CONFIG_PATH:
#   alsa_config.sh DIR PLUGIN [null|paced|fail=N|stall=N]
#                                            writes DIR/alsa.conf, prints its path
# It is the stock alsa.conf without its first hook, which would load conf.d
# (where ALSA's pulse and PipeWire plugins send "default" to a server),
# /etc/asound.conf and ~/.asoundrc. Then:
#   default    raw s16le into DIR/default.raw: a file plugin over ALSA's null
#              device (null, the default; it takes any amount at once), or
#              (paced) the test device PLUGIN, which plays in real time; with
#              fail=N or stall=N it goes away or stalls after N frames
#   paced:FILE="...",FAIL=n,STALL=n
#              the test device into FILE; after n frames it goes away (FAIL)
#              or stops taking sound with its descriptor left ready (STALL)
#   slow       the test device, 600 ms to open
#   busy       the test device, refusing to open as a device in use
#   miswritten a definition the test device refuses
set -eu
dir="$1"; plugin="$2"; default="${3:-null}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
stock=/usr/share/alsa/alsa.conf
conf="$dir/alsa.conf"
awk 'BEGIN { skip = 0; done = 0 }
     !done && /^@hooks \[/ { skip = 1 }
     skip { if ($0 == "]") { skip = 0; done = 1 }; next }
     { print }' "$stock" >"$conf"
grep -q '^@hooks' "$conf" && { echo "alsa_config.sh: $stock still loads other files" >&2; exit 1; }
case "$default" in
null) default_pcm="type file slave.pcm \"sonvex_null\" file \"$dir/default.raw\" format \"raw\"" ;;
paced) default_pcm="type sonvex_paced file \"$dir/default.raw\"" ;;
fail=[0-9]*) default_pcm="type sonvex_paced file \"$dir/default.raw\" fail_after ${default#fail=}" ;;
stall=[0-9]*) default_pcm="type sonvex_paced file \"$dir/default.raw\" stall_after ${default#stall=}" ;;
*) echo "alsa_config.sh: the default is null, paced, fail=N or stall=N, not $default" >&2; exit 2 ;;
esac
cat >>"$conf" <<CONF

pcm_type.sonvex_paced { lib "$plugin" }
pcm.!default { $default_pcm }
pcm.sonvex_null { type null }
pcm.paced {
  @args [ FILE FAIL STALL ]
  @args.FILE { type string }
  @args.FAIL { type integer default 0 }
  @args.STALL { type integer default 0 }
  type sonvex_paced file \$FILE fail_after \$FAIL stall_after \$STALL
}
pcm.slow { type sonvex_paced file "$dir/slow.raw" open_delay 600 }
pcm.busy { type sonvex_paced file "/dev/null" busy 1 }
pcm.miswritten { type sonvex_paced file "/dev/null" no_such_setting 1 }
CONF
echo "$conf"
