#!/usr/bin/env bash
# Updaters that predate modules in pieces, built from this project's own
# history: the last one before manifests, the last one that knows only
# manifest format 1, and the last one whose compressed modules were one
# zstd frame each (and, below, release 1.0.0, which knows pieces but not a
# thin package's partial frames).  Each is given a package whose kernel, logo and file
# system are compressed in pieces (pkgtool create --compress: a piece table
# and a frames entry each) beside a recovery system stored as it is, on a
# fresh sandbox device, and run twice, as a device that keeps its old
# updater in both stages would: it takes the package, writes the recovery
# system, passes over every table and frames entry and writes nothing of
# them anywhere.  The present updater, run next as the new recovery
# system's, writes them.
#
#   older_updaters_test.sh SOURCE PKGTOOL DEVSIM UPDATER
#
# Exit status 77 (skipped) where SOURCE has no git history to build them
# from (a shallow clone, an unpacked archive).
set -euo pipefail
src=$1 pkgtool=$2 devsim=$3 updater=$4
# 63c7b72: the parent of the first signed packages; 30b6a61: the last
# release before manifest format 2; 7340664: the last release before
# modules in pieces.
releases=(63c7b72 30b6a61 7340664)
for r in "${releases[@]}"; do
  if ! git -C "$src" cat-file -e "$r^{commit}" 2>/dev/null; then
    echo "skipped: $src has no git history holding $r"
    exit 77
  fi
done

work=$(mktemp -d /tmp/older-updaters-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Modules that compress: text, as a file system of documents holds.
module() {  # NAME BYTES SEED
  awk -v n="$2" -v s="$3" 'BEGIN { while (t < n) { l = sprintf("line %d of module %d\n", t, s); printf "%s", l; t += length(l) } }' |
    head -c "$2" >"$work/$1"
}
module rckn 200000 1
module rcfs 300000 2
module kn 600000 3
module logo 960000 4
module fs 1500000 5
pkg=$work/update.img
"$pkgtool" create "$pkg" rckn="$work/rckn@2" rcfs="$work/rcfs@2" kn="$work/kn@3" logo="$work/logo@4" \
  fs="$work/fs@5" --compress 2>"$work/create.err" || fail "pkgtool create: $(cat "$work/create.err")"
[ ! -s "$work/create.err" ] || fail "pkgtool create says: $(cat "$work/create.err")"
for tag in tkn pkn tlog plog tfs pfs; do
  "$pkgtool" info "$pkg" | grep -q "^$tag " || fail "the package holds no $tag entry"
done

blocks=7733248
# where a module's place begins on the eMMC: blocks x 512 less its distance
place() { echo $((blocks * 512 - $1)); }
# same BYTES-of-FILE IMAGE AT: the image holds the file's bytes there
same() { cmp -s -n "$(stat -c %s "$1")" "$1" <(tail -c +$(($3 + 1)) "$2"); }
zeros() { cmp -s -n "$1" /dev/zero <(tail -c +$(($3 + 1)) "$2"); }

for r in "${releases[@]}"; do
  echo "== the updater of $r"
  mkdir -p "$work/src-$r"
  git -C "$src" archive "$r" | tar -x -C "$work/src-$r"
  cmake -S "$work/src-$r" -B "$work/build-$r" -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=OFF >/dev/null
  cmake --build "$work/build-$r" -j 8 --target updater >/dev/null
  old=$work/build-$r/updater
  root=$work/root-$r
  "$devsim" init "$root" >/dev/null
  cp "$pkg" "$root/mnt/updatesd/update.img"
  for stage in 1 2; do
    status=0
    UPDATER_ROOT=$root "$old" 0 /mnt/updatesd/update.img >"$work/$r-$stage.log" 2>&1 || status=$?
    log=$work/$r-$stage.log
    want=$((stage == 1 ? 0 : 1))
    [ "$status" -eq "$want" ] || fail "$r stage $stage ended with $status, not $want (see below)
$(tail -n 20 "$log")"
    for tag in tkn pkn tlog plog tfs pfs; do
      grep -q "^\[ skipping the entry at [0-9]* with unknown tag $tag" "$log" ||
        fail "$r stage $stage did not pass over $tag"
    done
    ! grep -q "Updating Kernel\|Updating Logo\|Updating FileSystem" "$log" ||
      fail "$r stage $stage wrote a compressed module"
    if [ "$r" != 63c7b72 ]; then
      grep -q "^package manifest checked; signatures not checked" "$log" ||
        fail "$r did not check the format 1 manifest"
    fi
  done
  emmc=$root/dev/mmcblk0
  same "$work/rckn" "$emmc" "$(place 0x501000)" || fail "$r did not write the recovery kernel"
  same "$work/rcfs" "$emmc" "$(place 0xF01000)" || fail "$r did not write the recovery file system"
  zeros 600000 "$emmc" "$(place 0x1501000)" || fail "$r wrote into the kernel's place"
  zeros 960000 "$emmc" "$(place 0x1701000)" || fail "$r wrote into the logo's place"
  zeros 1500000 "$root/dev/mmcblk0p2" 0 || fail "$r wrote into partition 2"
  echo "   passed over the tables and frames of kn, logo, fs in both stages and wrote the recovery system"

  # The new recovery system's updater finishes the job.
  status=0
  UPDATER_ROOT=$root "$updater" 0 /mnt/updatesd/update.img >"$work/$r-new.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "the present updater ended with $status
$(tail -n 20 "$work/$r-new.log")"
  same "$work/kn" "$emmc" "$(place 0x1501000)" || fail "the present updater did not write the kernel"
  same "$work/logo" "$emmc" "$(place 0x1701000)" || fail "the present updater did not write the logo"
  same "$work/fs" "$root/dev/mmcblk0p2" 0 || fail "the present updater did not write the file system"
  echo "   the present updater then wrote kn, logo and fs"
done

# 3465d5d, release 1.0.0, knows pieces but not a thin package's partial
# frames: it refuses the plan's extent of frame bytes in the check, before
# the partitioning step, and writes nothing of the file system.
r=3465d5d
if git -C "$src" cat-file -e "$r^{commit}" 2>/dev/null; then
  echo "== the updater of $r (1.0.0), a thin package with partial frames"
  mkdir -p "$work/src-$r"
  git -C "$src" archive "$r" | tar -x -C "$work/src-$r"
  cmake -S "$work/src-$r" -B "$work/build-$r" -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=OFF >/dev/null
  cmake --build "$work/build-$r" -j 8 --target updater >/dev/null
  # The next file system: one 4 KiB block of each of two pieces changed.
  cp "$work/fs" "$work/fs2"
  for at in 266240 1052672; do
    module block 4096 "$at"
    dd if="$work/block" of="$work/fs2" bs=1 seek="$at" conv=notrunc status=none
  done
  "$pkgtool" create "$work/v1.img" fs="$work/fs@5" --compress 2>/dev/null
  "$pkgtool" create "$work/thin.img" fs="$work/fs2@6" --compress --base "$work/v1.img" --thin \
    2>"$work/create.err" || fail "pkgtool create --thin: $(cat "$work/create.err")"
  grep -q "carries 2 partial frames" "$work/create.err" || fail "no partial frames: $(cat "$work/create.err")"
  root=$work/root-$r
  "$devsim" init "$root" >/dev/null
  cp "$work/v1.img" "$root/mnt/updatesd/update.img"
  UPDATER_ROOT=$root "$updater" 0 /mnt/updatesd/update.img >/dev/null 2>&1 || true
  same "$work/fs" "$root/dev/mmcblk0p2" 0 || fail "the present updater did not install the base"
  cp "$work/thin.img" "$root/mnt/updatesd/update.img"
  cp --sparse=always "$root/dev/mmcblk0p2" "$work/p2-before"
  log=$work/$r-thin.log
  status=0
  UPDATER_ROOT=$root "$work/build-$r/updater" 0 /mnt/updatesd/update.img >"$log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "$r ended with $status on the thin package"
  grep -q "extent [0-9]* of the plan of the file system module is out of range" "$log" ||
    fail "$r did not refuse the partial frames' extents
$(tail -n 20 "$log")"
  ! grep -q "^mbr \|Updating FileSystem" "$log" || fail "$r went on past the check"
  cmp -s "$work/p2-before" "$root/dev/mmcblk0p2" || fail "$r wrote into partition 2"
  echo "   refused the thin package in the check, partition 2 untouched"
  status=0
  UPDATER_ROOT=$root "$updater" 0 /mnt/updatesd/update.img >"$work/$r-new.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] && same "$work/fs2" "$root/dev/mmcblk0p2" 0 ||
    fail "the present updater did not take the thin package ($status)
$(tail -n 20 "$work/$r-new.log")"
  echo "   the present updater then took it"
fi
echo "passed"
