#!/usr/bin/env bash
# Write benchmarks: the updater writing a 400 MiB file system (256 KiB
# chunks) and a 10 MiB recovery file system (512-byte chunks) into a sandbox
# device, against what a person would script for the same bytes.  The
# commands are interleaved round by round; each figure is the median.
#
#   bench/run.sh [BUILD]      BUILD defaults to build/
#   ROUNDS=5 FS_MIB=400 RCFS_MIB=10 bench/run.sh
#
# The updater's own time is its run with the module minus its run with an
# empty package (the partitioning step waits one second on every run).
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-3}
FS_MIB=${FS_MIB:-400}
RCFS_MIB=${RCFS_MIB:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
updater="$top/$BUILD/updater"
plain="$top/$BUILD-no-medium-check/updater"

if [ ! -x "$plain" ] || [ "$plain" -ot "$updater" ]; then
  echo "building the writer without the medium check (for comparison) ..."
  cmake -S "$top" -B "$top/$BUILD-no-medium-check" -DUPDATER_MEDIUM_CHECK=OFF \
        -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=OFF >/dev/null
  cmake --build "$top/$BUILD-no-medium-check" -j "$(nproc)" --target updater >/dev/null
fi

work=$(mktemp -d /tmp/updater-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"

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
}

# package TAG FILE OUT: a package of one module, version 1.
package() {
  perl -e 'my ($tag, $size) = @ARGV;
           print pack("a36 l<", "e-ink reader update package", 0), pack("a4 l< l<", $tag, 1, $size)' \
       "$1" "$(stat -c %s "$2")" > "$3"
  cat "$2" >> "$3"
}

echo "making ${FS_MIB} MiB and ${RCFS_MIB} MiB modules ..."
head -c $((FS_MIB << 20)) /dev/urandom > "$work/fs.bin"
head -c $((RCFS_MIB << 20)) /dev/urandom > "$work/rcfs.bin"
package fs "$work/fs.bin" "$work/fs.img"
package rcfs "$work/rcfs.bin" "$work/rcfs.img"
: > "$work/empty.img"

now() { date +%s.%N; }
declare -A samples
sample() {  # name command...
  local name=$1; shift
  local t0 t1
  sync  # nothing left dirty by the command before is paid for by this one
  t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  samples[$name]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') "
}
median() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A fresh device with the package already on its card, so copying the
# package is not timed.
prepare() {  # package
  make_sandbox
  cp "$1" "$root/mnt/updatesd/update.img"
}
run_updater() {  # binary
  UPDATER_ROOT="$root" "$1" 0 /mnt/updatesd/update.img
}
fresh_target() { rm -f "$work/target"; truncate -s $((800 * 1024 * 512)) "$work/target"; }
drop_cache() { dd if="$1" iflag=nocache count=0 status=none; }

rcfs_seek=$(( (7733248 * 512 - 0xF01000) / 512 ))
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS"
  prepare "$work/empty.img"
  sample empty run_updater "$updater"
  prepare "$work/fs.img"
  sample fs_checked run_updater "$updater"
  prepare "$work/fs.img"
  sample fs_cached run_updater "$plain"
  prepare "$work/rcfs.img"
  sample rcfs_checked run_updater "$updater"
  prepare "$work/rcfs.img"
  sample rcfs_cached run_updater "$plain"

  fresh_target
  sample fs_cat sh -c "cat '$work/fs.bin' > '$work/target'"
  fresh_target
  sample fs_cat_sync sh -c "cat '$work/fs.bin' > '$work/target' && sync"
  fresh_target
  sample fs_dd_cmp sh -c "dd if='$work/fs.bin' of='$work/target' bs=256k conv=notrunc status=none && cmp -n $((FS_MIB << 20)) '$work/fs.bin' '$work/target'"
  fresh_target
  sample fs_dd_fsync_cmp sh -c "dd if='$work/fs.bin' of='$work/target' bs=256k conv=notrunc,fsync status=none && dd if='$work/target' iflag=nocache count=0 status=none && cmp -n $((FS_MIB << 20)) '$work/fs.bin' '$work/target'"
  make_sandbox
  sample rcfs_dd_cmp bash -c "dd if='$work/rcfs.bin' of='$root/dev/mmcblk0' bs=512 seek=$rcfs_seek conv=notrunc status=none && cmp -n $((RCFS_MIB << 20)) '$work/rcfs.bin' <(dd if='$root/dev/mmcblk0' bs=512 skip=$rcfs_seek count=$((RCFS_MIB * 2048)) status=none)"
done

prepare "$work/fs.img"
peak=$( { UPDATER_ROOT="$root" /usr/bin/time -v "$updater" 0 /mnt/updatesd/update.img >/dev/null || true; } 2>&1 |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' || true)

e=$(median empty)
net() { awk -v a="$(median "$1")" -v b="$e" 'BEGIN {print a - b}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
fs_checked=$(net fs_checked); fs_cached=$(net fs_cached)
rcfs_checked=$(net rcfs_checked); rcfs_cached=$(net rcfs_cached)
fs_cat=$(median fs_cat); fs_cat_sync=$(median fs_cat_sync); fs_dd_cmp=$(median fs_dd_cmp); fs_dd_fsync_cmp=$(median fs_dd_fsync_cmp)
rcfs_dd_cmp=$(median rcfs_dd_cmp)

printf '\n%-64s %8s\n' "what (median of $ROUNDS, seconds)" "time"
printf '%-64s %8.3f\n' "updater run with an empty package (subtracted)" "$e" \
  "updater, ${FS_MIB} MiB file system, medium check" "$fs_checked" \
  "updater, ${FS_MIB} MiB file system, chunk check only" "$fs_cached" \
  "cat of the same bytes" "$fs_cat" \
  "cat of the same bytes, then sync (the updater syncs at its end)" "$fs_cat_sync" \
  "dd bs=256k + cmp" "$fs_dd_cmp" \
  "dd bs=256k conv=fsync + drop cache + cmp" "$fs_dd_fsync_cmp" \
  "updater, ${RCFS_MIB} MiB recovery fs (512 B), medium check" "$rcfs_checked" \
  "updater, ${RCFS_MIB} MiB recovery fs (512 B), chunk check only" "$rcfs_cached" \
  "dd bs=512 + cmp" "$rcfs_dd_cmp"
echo
echo "file system, chunk check only / cat:                $(ratio "$fs_cached" "$fs_cat")  (target <= 1.2)"
echo "file system, chunk check only / cat + sync:         $(ratio "$fs_cached" "$fs_cat_sync")"
echo "file system, medium check / dd conv=fsync+cmp:      $(ratio "$fs_checked" "$fs_dd_fsync_cmp")  (target <= 0.9)"
echo "file system, medium check / cat:                    $(ratio "$fs_checked" "$fs_cat")  (target <= 2.5)"
echo "file system, medium check / chunk check only:       $(ratio "$fs_checked" "$fs_cached")"
echo "512-byte chunks, chunk check only / dd bs=512+cmp:  $(ratio "$rcfs_cached" "$rcfs_dd_cmp")  (target <= 1.0)"
echo "512-byte chunks, medium check / dd bs=512+cmp:      $(ratio "$rcfs_checked" "$rcfs_dd_cmp")"
echo "updater peak resident memory (${FS_MIB} MiB file system): ${peak} KiB  (target <= 2560)"
