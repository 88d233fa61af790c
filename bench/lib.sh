# What the benchmarks share: a sandbox device made quickly by hand, one-module
# packages, timed samples kept round by round, and their medians and ratios.
# Sourced by bench/run.sh and bench/compressed.sh, which set:
#   work     their scratch folder (the bench's key is work/maker.pub)
#   root     the sandbox device's folder
#   updater  the updater under test
#   loop     a loop device whose cache each sample drops first, or ""
#   e        (before net and compare) the median of the updater's empty run

make_sandbox() {
  rm -rf "$root"
  mkdir -p "$root"/{dev,mnt/updatesd,sbin,var/log,sys/block/mmcblk0,sys/class/misc/reboot-flag}
  mkdir -p "$root/sys/devices/platform/zabro-leds/leds/axp192-led-classdev"
  truncate -s $((7733248 * 512)) "$root/dev/mmcblk0"
  truncate -s 32M "$root/dev/mmcblk0p1"
  truncate -s $((800 * 1024 * 512)) "$root/dev/mmcblk0p2"
  echo 7733248 > "$root/sys/block/mmcblk0/size"
  echo 0 > "$root/sys/class/misc/reboot-flag/reboot"
  printf '#!/bin/sh\n' > "$root/sbin/reboot"
  printf '#!/bin/sh\n' > "$root/sbin/mkdosfs"
  chmod +x "$root/sbin/reboot" "$root/sbin/mkdosfs"
  if [ "${trusted:-0}" = 1 ]; then
    mkdir -p "$root/etc/updater"
    cp "$work/maker.pub" "$root/etc/updater/trusted-keys"
  fi
}

# package TAG FILE OUT: a package of one module, version 1.
package() {
  perl -e 'my ($tag, $size) = @ARGV;
           print pack("a36 l<", "e-ink reader update package", 0), pack("a4 l< l<", $tag, 1, $size)' \
       "$1" "$(stat -c %s "$2")" > "$3"
  cat "$2" >> "$3"
}

now() { date +%s.%N; }
declare -A samples
sample() {  # name command...
  local name=$1; shift
  local t0 t1
  sync  # nothing left dirty by the command before is paid for by this one
  if [ -n "$loop" ]; then
    dd if="$loop" iflag=nocache count=0 status=none  # the target's cache dropped
  fi
  t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  samples[$name]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') "
}
# The rounds' figures of a sample, one a line, lowest first.
sorted() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -g; }
median() { sorted "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
lowest() { sorted "$1" | head -n 1; }
highest() { sorted "$1" | tail -n 1; }

# A fresh device with the package already on its card (linked, so copying
# the package is not timed).
prepare() {  # package [trusted: 1 for a device that trusts the bench's key]
  trusted=${2:-0} make_sandbox
  ln "$1" "$root/mnt/updatesd/update.img"
}

run_updater() {  # binary
  UPDATER_ROOT="$root" "$1" 0 /mnt/updatesd/update.img
}

# The updater's peak resident memory in KiB, run in the sandbox as it stands.
peak_run() {
  { UPDATER_ROOT="$root" /usr/bin/time -v "$updater" 0 /mnt/updatesd/update.img >/dev/null || true; } 2>&1 |
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' || true
}

# A sample's median, min and max, the updater's empty run taken off.
net() { awk -v a="$(median "$1")" -v b="$e" 'BEGIN {print a - b}'; }
net_lowest() { awk -v a="$(lowest "$1")" -v b="$e" 'BEGIN {print a - b}'; }
net_highest() { awk -v a="$(highest "$1")" -v b="$e" 'BEGIN {print a - b}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# A sample's median less the median of a baseline sample (a program's run
# that does no work: its fixed cost), or the median itself when the
# baseline is "".
less() {  # name baseline
  if [ -n "$2" ]; then awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN {print a - b}'; else median "$1"; fi
}
# The ratio of two medians, each less its baseline's, with the lowest and
# highest of the rounds' own ratios (each round's pair ran side by side).
round_ratios() {  # a b baseline-of-a baseline-of-b
  local ea=0 eb=0
  if [ -n "$3" ]; then ea=$(median "$3"); fi
  if [ -n "$4" ]; then eb=$(median "$4"); fi
  paste <(tr ' ' '\n' <<<"${samples[$1]}" | grep .) <(tr ' ' '\n' <<<"${samples[$2]}" | grep .) |
    awk -v ea="$ea" -v eb="$eb" '{print ($1 - ea) / ($2 - eb)}' | sort -g
}
compare() {  # label a b baseline-of-a baseline-of-b target
  local a b r lo hi
  a=$(less "$2" "$4")
  b=$(less "$3" "$5")
  r=$(ratio "$a" "$b")
  lo=$(round_ratios "$2" "$3" "$4" "$5" | head -n 1)
  hi=$(round_ratios "$2" "$3" "$4" "$5" | tail -n 1)
  local verdict=""
  if [ -n "$6" ]; then
    verdict=$(awk -v r="$r" -v t="$6" 'BEGIN {print (r <= t) ? "met" : "NOT met"}')
    verdict="  (target <= $6: $verdict)"
  fi
  printf '%-54s %5s  rounds %.2f..%.2f%s\n' "$1" "$r" "$lo" "$hi" "$verdict"
}
