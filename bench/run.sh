#!/usr/bin/env bash
# Write benchmarks: the updater writing a 400 MiB file system (256 KiB
# chunks) and a 10 MiB recovery file system (512-byte chunks) into a sandbox
# device, against what a person would script for the same bytes; a second
# run of the same package; a package whose every block differs from the
# device.  The commands are interleaved round by round; each figure is the
# median of the rounds, shown with its min and max.
#
#   bench/run.sh [BUILD]      BUILD defaults to build/
#   ROUNDS=15 FS_MIB=400 RCFS_MIB=10 bench/run.sh
#
# On a virtual machine that hands freed memory back to its host (free page
# reporting), a command that fills the page cache pays the host's faults on
# pages freed a while ago, and not on pages freed just before: the rounds'
# own figures spread widely, hence 15 of them.
#
# Targets: image files, as a sandbox has them, and, when run as root, a loop
# block device with direct I/O (losetup --direct-io=on) over an image file
# of the bench's own, standing for partition 2; the bench detaches it again.
#
# The updater's own time is its run with the module minus its run with an
# empty package (the partitioning step waits one second on every run).
#
# Signed packages: the 400 MiB file system in a package pkgtool made and
# signed with a key the sandbox trusts.  The updater's verified update (the
# check of the manifest, its signature and every digest, then the write with
# the copy check and the medium check) against `openssl dgst -sha256 PKG`
# followed by the scripted write, and against the same module without a
# manifest; the same package again, which must write nothing to partition 2
# (counted once after the rounds, on the image file and on the loop device);
# the check alone, as the device runs it (a package whose very last byte is
# flipped: the whole package is digested, then refused before anything
# else) and as `pkgtool verify --pub` runs it, against `openssl dgst
# -sha256 PKG`.
#
# The peer: Debian's SWUpdate (when installed) installing the same file
# system into an image file from a .swu whose sw-description carries its
# sha256 and is CMS-signed with a certificate made here (`swupdate -i FILE
# -k CERT`, one process a sample), in its streaming mode (installed-directly:
# it checks the hash once every byte is written) and in its default (it
# copies the image to TMPDIR while hashing, then writes it); less its run of
# a 512-byte image (it sleeps a second at the end of every run).
#
# Size and memory: the stripped static ARM updater (built in $BUILD-arm-size
# with the cross compiler, when there is one) within 600 KiB; the updater's
# peak resident memory for the signed package without a panel (the bench's
# sandboxes have none: on the reader the pixel memory is device memory),
# first write, the same again, one byte changed on partition 2, and the same
# with a panel's pixel memory (a regular file mapped in a sandbox).
#
# When the emulated reader board is there (devsim board: $BUILD/devsim, the
# ARM updater $BUILD/arm/updater and the pieces in $BUILD/board, as make
# board leaves them), one module is timed on it too, in factory mode, each
# boot on the eMMC the one before kept: a first write of a 4 MiB kernel
# (512-byte chunks), the same package again, the kernel with one byte
# changed in its middle, and a new kernel; less a boot that writes one
# 512-byte logo.  BOARD_ROUNDS=3 rounds (each boot takes 15 s or more).
#
# Then compressed modules (bench/compressed.sh, which runs on its own too;
# COMPRESSED=0 leaves them out) and small updates from one release to the
# next (bench/adaptive.sh, the same; ADAPTIVE=0 leaves them out).
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-15}
BOARD_ROUNDS=${BOARD_ROUNDS:-3}
FS_MIB=${FS_MIB:-400}
RCFS_MIB=${RCFS_MIB:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$top/bench/lib.sh"
updater="$top/$BUILD/updater"
pkgtool="$top/$BUILD/pkgtool"

# Comparison builds: the writer with the chunk check only, and the writer
# that rewrites blocks the device already holds (what every write cost
# before unchanged blocks were left alone).
comparison_build no-medium-check -DUPDATER_MEDIUM_CHECK=OFF
comparison_build rewrite-unchanged -DUPDATER_SKIP_UNCHANGED=OFF
plain="$top/$BUILD-no-medium-check/updater"
rewrite="$top/$BUILD-rewrite-unchanged/updater"

work=$(mktemp -d /tmp/updater-bench-XXXXXX)
loop=""
cleanup() {
  if [ -n "$loop" ]; then
    losetup -d "$loop" || echo "could not detach $loop" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
root="$work/root"

echo "making two ${FS_MIB} MiB file systems and a ${RCFS_MIB} MiB module ..."
head -c $((FS_MIB << 20)) /dev/urandom > "$work/fs.bin"
head -c $((FS_MIB << 20)) /dev/urandom > "$work/fs2.bin"  # differs from fs.bin in every block
head -c $((RCFS_MIB << 20)) /dev/urandom > "$work/rcfs.bin"
package fs "$work/fs.bin" "$work/fs.img"
package fs "$work/fs2.bin" "$work/fs2.img"
package rcfs "$work/rcfs.bin" "$work/rcfs.img"
: > "$work/empty.img"
# The signing key lives in the work folder only and goes with it.
"$pkgtool" keygen "$work/maker" >/dev/null
"$pkgtool" create "$work/fs-signed.img" fs="$work/fs.bin@1" --sign "$work/maker.key" >/dev/null
cp "$work/fs-signed.img" "$work/fs-flipped.img"
perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, -1, 2); read($f, my $c, 1);
         seek($f, -1, 2); print $f chr(ord($c) ^ 1);' "$work/fs-flipped.img"

# SWUpdate's packages: a CMS signature of sw-description by a certificate
# made here, the image after it (cpio, as SWUpdate reads it).
swu_note=""
swu_target="$work/swu-target.img"
make_swu() {  # OUT IMAGE INSTALLED-DIRECTLY
  local dir rc
  dir=$(mktemp -d "$work/swu-XXXXXX")
  ln "$2" "$dir/image.bin"
  cat > "$dir/sw-description" <<EOF
software =
{
    version = "1.0.0";
    hardware-compatibility: [ "1.0" ];
    images: (
        {
            filename = "image.bin";
            device = "$swu_target";
            type = "raw";
            sha256 = "$(sha256sum "$2" | cut -d' ' -f1)";
            installed-directly = $3;
        }
    );
}
EOF
  openssl cms -sign -in "$dir/sw-description" -out "$dir/sw-description.sig" -signer "$work/swu.crt" \
    -inkey "$work/swu.key" -outform DER -nosmimecap -binary &&
    (cd "$dir" && printf 'sw-description\nsw-description.sig\nimage.bin\n' | cpio -o -H crc --quiet) > "$1"
  rc=$?
  rm -rf "$dir"
  return $rc
}
run_swupdate() {  # SWU: into a fresh image file of partition 2's size
  rm -f "$swu_target"
  truncate -s $((800 * 1024 * 512)) "$swu_target"
  TMPDIR="$work/swu-tmp" swupdate -H bench:1.0 -i "$1" -k "$work/swu.crt"
}
if ! command -v swupdate >/dev/null; then
  swu_note="not measured (no swupdate: apt-get install swupdate)"
else
  mkdir -p "$work/swu-tmp"
  head -c 512 /dev/urandom > "$work/small.bin"
  if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/swu.key" -out "$work/swu.crt" \
         -subj "/O=bench/CN=bench" -days 1 2>"$work/swu.err" ||
     ! make_swu "$work/small.swu" "$work/small.bin" true 2>>"$work/swu.err" ||
     ! make_swu "$work/fs-stream.swu" "$work/fs.bin" true 2>>"$work/swu.err" ||
     ! make_swu "$work/fs-default.swu" "$work/fs.bin" false 2>>"$work/swu.err"; then
    swu_note="not measured (the .swu packages could not be made: $(head -n 1 "$work/swu.err"))"
  elif ! run_swupdate "$work/small.swu" >"$work/swu.err" 2>&1 ||
       ! cmp -s -n 512 "$work/small.bin" "$swu_target"; then
    swu_note="not measured (swupdate does not install the bench's .swu: $(tail -n 2 "$work/swu.err" | tr '\n' ' '))"
  fi
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "loop device: not measured (making one needs root)"
elif ! command -v losetup >/dev/null; then
  echo "loop device: not measured (no losetup)"
else
  truncate -s $((800 * 1024 * 512)) "$work/p2-backing.img"
  if loop=$(losetup -f --show --direct-io=on "$work/p2-backing.img" 2>"$work/losetup.err"); then
    echo "loop device: $loop over an image file, direct I/O $(cat "/sys/block/${loop#/dev/}/loop/dio")"
    # The device holds the other package before the first round.
    dd if="$work/fs2.bin" of="$loop" bs=1M conv=fsync status=none
  else
    echo "loop device: not measured ($(head -n 1 "$work/losetup.err"))"
    loop=""
  fi
fi

sectors_written() { awk '{print $7}' "/sys/block/${loop#/dev/}/stat"; }

# The same, with partition 2 on the loop device (whatever it holds).
prepare_loop() {  # package [trusted]
  prepare "$1" "${2:-0}"
  rm "$root/dev/mmcblk0p2"
  ln -s "$loop" "$root/dev/mmcblk0p2"
}
fresh_target() { rm -f "$work/target"; truncate -s $((800 * 1024 * 512)) "$work/target"; }
fs_bytes=$((FS_MIB << 20))
dd_fsync_cmp() {  # module target
  dd if="$1" of="$2" bs=256k conv=notrunc,fsync status=none &&
    dd if="$2" iflag=nocache count=0 status=none &&
    cmp -n "$fs_bytes" "$1" "$2"
}

# The updater writes the package over the loop device, then once more; the
# bytes the second run writes there are counted.
loop_first_and_second() {  # package
  prepare_loop "$1"
  sample loop_first run_updater "$updater"
  local before
  before=$(sectors_written)
  sample loop_second run_updater "$updater"
  second_written=$((second_written + ($(sectors_written) - before) * 512))
}

rcfs_seek=$(( (7733248 * 512 - 0xF01000) / 512 ))
second_written=0
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS"
  prepare "$work/empty.img"
  sample empty run_updater "$updater"
  # The pairs compared below run in turn first and second, round by round:
  # neither gains from what ran before it.
  if [ $((round % 2)) = 0 ]; then
    prepare "$work/fs.img"
    sample fs_rewrite run_updater "$rewrite"
  fi
  prepare "$work/fs.img"
  sample fs_checked run_updater "$updater"
  sample fs_second run_updater "$updater"  # the same package again
  if [ $((round % 2)) = 1 ]; then
    prepare "$work/fs.img"
    sample fs_rewrite run_updater "$rewrite"
  fi
  prepare "$work/fs.img"
  sample fs_cached run_updater "$plain"
  prepare "$work/fs-signed.img" 1
  sample fs_signed run_updater "$updater"
  sample fs_signed_second run_updater "$updater"  # the same package again
  if [ -z "$swu_note" ]; then
    sample swu_empty run_swupdate "$work/small.swu"
    sample swu_stream run_swupdate "$work/fs-stream.swu"
    sample swu_default run_swupdate "$work/fs-default.swu"
  fi
  # The check alone: OpenSSL's digest in turn first and last.
  if [ $((round % 2)) = 0 ]; then
    sample openssl_dgst openssl dgst -sha256 "$work/fs-signed.img"
  fi
  prepare "$work/fs-flipped.img" 1
  sample check_alone run_updater "$updater"
  sample pkgtool_verify "$pkgtool" verify "$work/fs-signed.img" --pub "$work/maker.pub"
  if [ $((round % 2)) = 1 ]; then
    sample openssl_dgst openssl dgst -sha256 "$work/fs-signed.img"
  fi
  prepare "$work/rcfs.img"
  sample rcfs_checked run_updater "$updater"
  sample rcfs_second run_updater "$updater"
  prepare "$work/rcfs.img"
  sample rcfs_cached run_updater "$plain"

  fresh_target
  sample fs_cat sh -c "cat '$work/fs.bin' > '$work/target'"
  fresh_target
  sample fs_cat_sync sh -c "cat '$work/fs.bin' > '$work/target' && sync"
  fresh_target
  sample fs_dd_cmp sh -c "dd if='$work/fs.bin' of='$work/target' bs=256k conv=notrunc status=none && cmp -n $fs_bytes '$work/fs.bin' '$work/target'"
  fresh_target
  sample fs_dd_fsync_cmp dd_fsync_cmp "$work/fs.bin" "$work/target"
  fresh_target
  sample dgst_dd_fsync_cmp sh -c "openssl dgst -sha256 '$work/fs-signed.img' && dd if='$work/fs.bin' of='$work/target' bs=256k conv=notrunc,fsync status=none && dd if='$work/target' iflag=nocache count=0 status=none && cmp -n $fs_bytes '$work/fs.bin' '$work/target'"
  make_sandbox
  sample rcfs_dd_cmp bash -c "dd if='$work/rcfs.bin' of='$root/dev/mmcblk0' bs=512 seek=$rcfs_seek conv=notrunc status=none && cmp -n $((RCFS_MIB << 20)) '$work/rcfs.bin' <(dd if='$root/dev/mmcblk0' bs=512 skip=$rcfs_seek count=$((RCFS_MIB * 2048)) status=none)"

  if [ -n "$loop" ]; then
    # The device holds fs2 here: every block of fs differs from it.  Each
    # write below differs from the device throughout, except the second
    # run's; the device holds fs2 again after the round.
    if [ $((round % 2)) = 1 ]; then
      loop_first_and_second "$work/fs.img"
      prepare_loop "$work/fs2.img"
      sample loop_rewrite run_updater "$rewrite"
    else
      prepare_loop "$work/fs.img"
      sample loop_rewrite run_updater "$rewrite"
      loop_first_and_second "$work/fs2.img"
    fi
    sample loop_dd_fsync_cmp dd_fsync_cmp "$work/fs2.bin" "$loop"
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

board_tool="$top/$BUILD/devsim"
board_note=""
if board_missing; then
  board_note="not measured (make board builds the ARM updater and fetches the pieces)"
elif ! command -v qemu-system-arm >/dev/null; then
  board_note="not measured (no qemu-system-arm)"
else
  echo "the emulated board: $BOARD_ROUNDS rounds of 5 boots ..."
  head -c $((4 << 20)) /dev/urandom > "$work/kn.bin"
  perl -e 'local $/; my $b = <STDIN>; substr($b, 2 << 20, 1) ^= "\x01"; print $b' \
    < "$work/kn.bin" > "$work/kn-byte.bin"
  head -c $((4 << 20)) /dev/urandom > "$work/kn-new.bin"
  head -c 512 /dev/urandom > "$work/logo.bin"
  package kn "$work/kn.bin" "$work/kn.img"
  package kn "$work/kn-byte.bin" "$work/kn-byte.img"
  package kn "$work/kn-new.bin" "$work/kn-new.img"
  package logo "$work/logo.bin" "$work/logo.img"
  # board NAME PKG [--emmc IMAGE]: a factory boot; its time, as devsim board tells it.
  board() {
    local name=$1 pkg=$2; shift 2
    (cd "$top" && "$board_tool" board "$work/board-$name" "$pkg" --factory --keep "$@" \
       --updater "$top/$BUILD/arm/updater" --pieces "$top/$BUILD/board") > "$work/board-$name.out" 2>&1 || true
    local t
    t=$(sed -n 's/.*updater\.log (\([0-9.]*\) s)$/\1/p' "$work/board-$name.out" | head -n 1)
    if [ -z "$t" ] || ! grep -q '^update done' "$work/board-$name.out"; then
      echo "  the board's $name boot did not end well: see $work/board-$name.out" >&2
      t=0
    fi
    samples[board_$name]+="$t "
  }
  for round in $(seq "$BOARD_ROUNDS"); do
    board logo "$work/logo.img"
    board first "$work/kn.img"
    board second "$work/kn.img" --emmc "$work/board-first/emmc.img"
    board byte "$work/kn-byte.img" --emmc "$work/board-second/emmc.img"
    board new "$work/kn-new.img" --emmc "$work/board-byte/emmc.img"
    rm -f "$work"/board-*/emmc.img
  done
fi

peak_of() {  # package [loop]
  if [ -n "${2:-}" ]; then prepare_loop "$1"; else prepare "$1" "${trusted:-0}"; fi
  peak_run
}
flip_p2_byte() {  # the byte in the middle of the file system on partition 2
  perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); read($f, my $c, 1);
           seek($f, $ARGV[1], 0); print $f chr(ord($c) ^ 1);' "$root/dev/mmcblk0p2" $((fs_bytes / 2))
}
peak=$(peak_of "$work/fs.img")
# Every buffer at once: the device read ahead, a chunk written in a stretch
# and read back from the medium.
peak_second=$(peak_run)
flip_p2_byte
peak_byte=$(peak_run)
peak_rcfs=$(peak_of "$work/rcfs.img")
# The signed package: first write, the same again, one byte changed; with
# a panel (its pixel memory a regular file the updater maps, 600x800 at 16
# bits), then without one, as the bench's sandboxes are.
signed_peaks() {  # [panel]
  local first second
  prepare "$work/fs-signed.img" 1
  if [ -n "${1:-}" ]; then truncate -s $((600 * 800 * 2)) "$root/dev/fb0"; fi
  first=$(peak_run)
  second=$(peak_run)
  flip_p2_byte
  echo "$first KiB (first write), $second KiB (the same again), $(peak_run) KiB (one byte changed)"
}
peaks_panel=$(signed_peaks panel)
peaks_signed=$(signed_peaks)

# The signed package's identical re-run: the bytes it writes to partition 2,
# on the image file (its writes traced) and on the loop device.
prepare "$work/fs-signed.img" 1
run_updater "$updater" >/dev/null 2>&1 || true
traced_run
signed_second_file=$(traced_bytes write /dev/mmcblk0p2)
signed_second_loop=""
if [ -n "$loop" ]; then
  prepare_loop "$work/fs-signed.img" 1
  run_updater "$updater" >/dev/null 2>&1 || true
  before=$(sectors_written)
  run_updater "$updater" >/dev/null 2>&1 || true
  signed_second_loop=$((($(sectors_written) - before) * 512))
fi

# The device program as the reader runs it, for its size.
arm_size=""
arm_note=$(arm_stripped_size) && { arm_size=$arm_note; arm_note=""; }
peak_loop=""
if [ -n "$loop" ]; then
  peak_loop=$(peak_of "$work/fs.img" loop)
fi

e=$(median empty)
shown() {  # name what [raw]
  if [ -n "${3:-}" ]; then
    printf '%-62s %7.3f %7.3f %7.3f\n' "$2" "$(median "$1")" "$(lowest "$1")" "$(highest "$1")"
  else
    printf '%-62s %7.3f %7.3f %7.3f\n' "$2" "$(net "$1")" "$(net_lowest "$1")" "$(net_highest "$1")"
  fi
}

echo
echo "load average before the rounds: $load_before; after: $load_after"
printf '\n%-62s %7s %7s %7s\n' "what ($ROUNDS rounds, seconds)" "median" "min" "max"
shown empty "updater run with an empty package (subtracted below)" raw
echo "image files:"
shown fs_checked "  updater, ${FS_MIB} MiB file system"
shown fs_second "  updater, the same package again"
shown fs_rewrite "  updater rewriting unchanged blocks, ${FS_MIB} MiB"
shown fs_cached "  updater, ${FS_MIB} MiB, chunk check only"
shown fs_cat "  cat of the same bytes" raw
shown fs_cat_sync "  cat of the same bytes, then sync" raw
shown fs_dd_cmp "  dd bs=256k + cmp" raw
shown fs_dd_fsync_cmp "  dd bs=256k conv=fsync + drop cache + cmp" raw
shown rcfs_checked "  updater, ${RCFS_MIB} MiB recovery fs (512 B chunks)"
shown rcfs_second "  updater, the same package again"
shown rcfs_cached "  updater, ${RCFS_MIB} MiB (512 B), chunk check only"
shown rcfs_dd_cmp "  dd bs=512 + cmp" raw
echo "signed packages (image files, a device that trusts the key):"
shown fs_signed "  updater, ${FS_MIB} MiB signed: the verified update"
shown fs_signed_second "  updater, the same package again"
shown check_alone "  updater, the same with its last byte flipped: the check alone" raw
shown pkgtool_verify "  pkgtool verify --pub PKG" raw
shown openssl_dgst "  openssl dgst -sha256 PKG" raw
shown dgst_dd_fsync_cmp "  openssl dgst + dd bs=256k conv=fsync + drop cache + cmp" raw
if [ -z "$swu_note" ]; then
  echo "SWUpdate (swupdate -i SWU -k CERT, the same ${FS_MIB} MiB into an image file):"
  shown swu_empty "  a 512-byte image (subtracted below)" raw
  shown swu_stream "  installed-directly (streaming)" raw
  shown swu_default "  default (copied to TMPDIR, then written)" raw
fi
if [ -n "$loop" ]; then
  echo "loop block device with direct I/O (partition 2):"
  shown loop_first "  updater, ${FS_MIB} MiB, every block differs"
  shown loop_second "  updater, the same package again"
  shown loop_rewrite "  updater rewriting unchanged blocks, every block differs"
  shown loop_dd_fsync_cmp "  dd bs=256k conv=fsync + drop cache + cmp" raw
fi

echo
echo "ratios (of the medians; the lowest and highest of the rounds' own ratios):"
compare "image file: file system / dd conv=fsync + cmp" fs_checked fs_dd_fsync_cmp empty "" 0.9
compare "image file: 512-byte chunks / dd bs=512 + cmp" rcfs_checked rcfs_dd_cmp empty "" 1.0
compare "image file: second run / first run" fs_second fs_checked empty empty 0.5
compare "image file: 512 B, second run / first run" rcfs_second rcfs_checked empty empty 0.5
compare "image file: file system / rewriting unchanged blocks" fs_checked fs_rewrite empty empty 1.05
compare "image file: file system / chunk check only" fs_checked fs_cached empty empty ""
compare "image file: file system / cat" fs_checked fs_cat empty "" 2.5
compare "image file: chunk check only / cat" fs_cached fs_cat empty "" 1.2
compare "signed: the device's check alone / openssl dgst" check_alone openssl_dgst "" "" 1.15
compare "signed: pkgtool verify --pub / openssl dgst" pkgtool_verify openssl_dgst "" "" 1.15
compare "signed: first update / openssl dgst + dd fsync + cmp" fs_signed dgst_dd_fsync_cmp empty "" 0.8
compare "signed: first update / the same without a manifest" fs_signed fs_checked empty empty 2.0
compare "signed: the same again / first update" fs_signed_second fs_signed empty empty ""
if [ -z "$swu_note" ]; then
  compare "signed: first update / SWUpdate streaming" fs_signed swu_stream empty swu_empty 0.9
  compare "signed: first update / SWUpdate default" fs_signed swu_default empty swu_empty 0.3
fi
echo "signed: bytes the same package again writes to partition 2: $signed_second_file on the image file${signed_second_loop:+, $signed_second_loop on the loop device}  (target 0)"
if [ -n "$loop" ]; then
  compare "loop device: file system / dd conv=fsync + cmp" loop_first loop_dd_fsync_cmp empty "" 0.9
  compare "loop device: second run / first run" loop_second loop_first empty empty 0.5
  compare "loop device: every block differs / rewriting all" loop_first loop_rewrite empty empty 1.05
  echo "loop device: bytes written by the second runs: $second_written  (target 0)"
fi
if [ -n "$board_note" ]; then
  echo
  echo "emulated board: $board_note"
elif [ -n "${samples[board_logo]:-}" ]; then
  echo
  echo "emulated board ($BOARD_ROUNDS rounds, factory boots, seconds of the whole boot; the module's"
  echo "share is the boot less the one that writes a 512-byte logo):"
  printf '%-62s %7s %7s %7s\n' "" median min max
  for b in logo:"boot writing a 512-byte logo" first:"4 MiB kernel, first write" \
           second:"the same package again" byte:"one byte changed in its middle" new:"a new kernel"; do
    printf '%-62s %7.1f %7.1f %7.1f\n' "  ${b#*:}" "$(median "board_${b%%:*}")" \
      "$(lowest "board_${b%%:*}")" "$(highest "board_${b%%:*}")"
  done
  for b in first second byte new; do
    printf '  the module in the %-43s %7.1f s\n' "$b boot:" \
      "$(awk -v a="$(median "board_$b")" -v l="$(median board_logo)" 'BEGIN {print a - l}')"
  done
  awk -v f="$(median board_first)" -v s="$(median board_second)" -v l="$(median board_logo)" \
    'BEGIN {printf "board: second run / first run, the module'"'"'s share  %5.2f  (target <= 0.5: %s)\n",
            (s - l) / (f - l), (s - l) / (f - l) <= 0.5 ? "met" : "NOT met"}'
fi
echo
if [ -n "$swu_note" ]; then
  echo "SWUpdate: $swu_note"
fi
if [ -n "$arm_size" ]; then
  awk -v b="$arm_size" 'BEGIN {printf "static ARM updater, stripped: %d bytes (%.1f KiB)  (target <= 600 KiB: %s)\n",
                               b, b / 1024, b <= 600 * 1024 ? "met" : "NOT met"}'
else
  echo "static ARM updater, stripped: $arm_note"
fi
echo "updater peak resident memory: ${peak} KiB (${FS_MIB} MiB file system), ${peak_second} KiB (the same again), ${peak_byte} KiB (one byte changed), ${peak_rcfs} KiB (512 B chunks)${peak_loop:+, $peak_loop KiB (loop device)}"
echo "  signed, with a panel's pixel memory mapped: $peaks_panel"
echo "  signed, without a panel: $peaks_signed  (target <= 2560)"

if [ "${COMPRESSED:-1}" != 0 ]; then
  echo
  bash "$top/bench/compressed.sh" "$BUILD"
fi
if [ "${ADAPTIVE:-1}" != 0 ]; then
  echo
  bash "$top/bench/adaptive.sh" "$BUILD"
fi
