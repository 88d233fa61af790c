#!/usr/bin/env bash
# Compressed modules, measured: the same file system of real files (an ext4
# image of this PC's documentation and libraries, tools/fs_image.sh) in a
# package stored as it is and in one compressed with pkgtool create
# --compress, each a ratio of the two in one interleaved run.
#
#   bench/compressed.sh [BUILD]      BUILD defaults to build/
#   ROUNDS=7 FS_MIB=400 FILES_MIB=300 BOARD_ROUNDS=2 BOARD_FS_MIB=64 BOARD_FILES_MIB=48 CARD_MBPS=10
#
# On this PC (image files, a sandbox device): the update of a FS_MIB MiB
# file system without a manifest (the writer alone: decompression must hide
# behind the write) and signed, on a device that trusts the key and on one
# that has no keys (packages made by pkgtool always carry a manifest; the
# check reads and digests the stored bytes only), the updater's empty run
# taken off each; its peak memory with the compressed file system, at the
# default level and at level 19 (the largest window the updater takes).
#
# On the emulated board (devsim board; the ARM updater $BUILD/arm/updater and
# the pieces in $BUILD/board, as make board leaves them), when it is there:
# a whole keyed two-stage update (recovery kernel and recovery file system
# stored as they are, kernel, logo and a BOARD_FS_MIB MiB file system
# compressed or not), the card read at CARD_MBPS MB/s: the bytes the board
# read from the card in both boots (its /sys/block stat), the time of both
# boots, and the bytes the card holds.  BOARD_ROUNDS=0 leaves the board out.
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-7}
FS_MIB=${FS_MIB:-400}
FILES_MIB=${FILES_MIB:-300}
BOARD_ROUNDS=${BOARD_ROUNDS:-2}
BOARD_FS_MIB=${BOARD_FS_MIB:-64}
BOARD_FILES_MIB=${BOARD_FILES_MIB:-48}
CARD_MBPS=${CARD_MBPS:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$top/bench/lib.sh"
updater="$top/$BUILD/updater"
pkgtool="$top/$BUILD/pkgtool"

work=$(mktemp -d /tmp/updater-bench-z-XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
loop=""

# A compressed package without a manifest: the header, then the one entry
# a signed package made by pkgtool holds for the module.
bare_of() {  # SIGNED-PACKAGE OUT
  local row offset size
  row=$("$pkgtool" info "$1" --json | grep -m 1 '"tag": "zfs"')
  offset=$(sed -n 's/.*"offset": \([0-9]*\),.*/\1/p' <<<"$row")
  size=$(sed -n 's/.*"size": \([0-9]*\),.*/\1/p' <<<"$row")
  perl -e 'print pack("a36 l<", "e-ink reader update package", 0), pack("a4 l< l<", "zfs", 1, $ARGV[0])' \
    "$size" >"$2"
  tail -c +$((offset + 1)) "$1" | head -c "$size" >>"$2"
}

echo "compressed modules: a ${FS_MIB} MiB ext4 image of ${FILES_MIB} MiB of this PC's files ..."
bash "$top/tools/fs_image.sh" "$work/fs.img" "$FS_MIB" "$FILES_MIB" "$work/files"
rm -rf "$work/files"
"$pkgtool" keygen "$work/maker" >/dev/null
"$pkgtool" create "$work/signed.img" fs="$work/fs.img@1" --sign "$work/maker.key" >/dev/null
"$pkgtool" create "$work/zsigned.img" fs="$work/fs.img@1" --compress --sign "$work/maker.key" >/dev/null 2>&1
package fs "$work/fs.img" "$work/plain.img"
bare_of "$work/zsigned.img" "$work/z.img"
: >"$work/empty.img"
head -c $((32 << 20)) "$work/fs.img" >"$work/fs32.img"
"$pkgtool" create "$work/z19.img" fs="$work/fs32.img@1" --compress --level 19 >/dev/null 2>&1
fs_bytes=$(stat -c %s "$work/fs.img")
z_bytes=$(stat -c %s "$work/z.img")

# Both install the same partition 2.
prepare "$work/plain.img"; run_updater "$updater" >/dev/null || true
cp --sparse=always "$root/dev/mmcblk0p2" "$work/p2-plain"
prepare "$work/z.img"; run_updater "$updater" >/dev/null || true
same=$(cmp -s "$work/p2-plain" "$root/dev/mmcblk0p2" && echo "the same bytes" || echo "OTHER BYTES")
rm -f "$work/p2-plain"

for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS"
  prepare "$work/empty.img"
  sample empty run_updater "$updater"
  # Each pair runs in turn first and second, round by round.
  for kind in $([ $((round % 2)) = 1 ] && echo "plain z" || echo "z plain"); do
    prepare "$work/$kind.img"
    sample "fs_$kind" run_updater "$updater"
  done
  for kind in $([ $((round % 2)) = 1 ] && echo "zsigned signed" || echo "signed zsigned"); do
    prepare "$work/$kind.img" 1
    sample "fs_$kind" run_updater "$updater"
    prepare "$work/$kind.img" 0
    sample "keyless_$kind" run_updater "$updater"
  done
done
peak=$(prepare "$work/z.img" && peak_run)
peak19=$(prepare "$work/z19.img" && peak_run)
peak_plain=$(prepare "$work/plain.img" && peak_run)

e=$(median empty)
echo
printf '%-62s %7s %7s %7s\n' "what ($ROUNDS rounds, seconds, the empty run taken off)" median min max
printf '%-62s %7.3f\n' "updater run with an empty package (taken off)" "$e"
for s in fs_plain:"file system stored as it is, no manifest" fs_z:"file system compressed, no manifest" \
         fs_signed:"stored as it is, signed, keyed device" fs_zsigned:"compressed, signed, keyed device" \
         keyless_signed:"stored as it is, signed, keyless device" \
         keyless_zsigned:"compressed, signed, keyless device"; do
  printf '%-62s %7.3f %7.3f %7.3f\n' "  ${s#*:}" "$(net "${s%%:*}")" "$(net_lowest "${s%%:*}")" \
    "$(net_highest "${s%%:*}")"
done
echo
echo "ratios (of the medians; the lowest and highest of the rounds' own ratios):"
echo "the package: $z_bytes bytes compressed for $fs_bytes ($(ratio "$fs_bytes" "$z_bytes")x); both install $same"
compare "PC: compressed / stored as it is, no manifest" fs_z fs_plain empty empty 1.1
compare "PC: compressed / stored as it is, signed and keyed" fs_zsigned fs_signed empty empty 1.1
compare "PC: compressed / stored as it is, signed, keyless" keyless_zsigned keyless_signed empty empty 1.1
echo "updater peak resident memory: ${peak} KiB (compressed ${FS_MIB} MiB file system, level 3), ${peak19} KiB (level 19: an 8 MiB window), ${peak_plain} KiB (stored as it is)  (target < 16384)"

# --- the emulated board
if [ "$BOARD_ROUNDS" = 0 ]; then
  exit 0
fi
if board_missing; then
  echo
  echo "emulated board: not measured (make board builds the ARM updater and fetches the pieces)"
  exit 0
fi
echo
echo "the emulated board: a ${BOARD_FS_MIB} MiB file system of ${BOARD_FILES_MIB} MiB of files, card at ${CARD_MBPS} MB/s, $BOARD_ROUNDS rounds of 2 updates of 2 boots ..."
m=$work/board-modules
mkdir -p "$m"
bash "$top/tools/fs_image.sh" "$m/fs.img" "$BOARD_FS_MIB" "$BOARD_FILES_MIB" "$m/files"
rm -rf "$m/files"
board_modules "$m"
modules=(rckn="$m/rckn@2" rcfs="$m/rcfs@2" kn="$m/kn@3" logo="$m/logo@1" fs="$m/fs.img@4")
"$pkgtool" create "$work/board-plain.img" "${modules[@]}" --sign "$work/maker.key" >/dev/null
"$pkgtool" create "$work/board-z.img" "${modules[@]}" --compress --sign "$work/maker.key" >/dev/null 2>&1
declare -A board_bytes
board() {  # kind
  board_run "$work/board-$1" "$work/board-$1.img"
  samples[board_$1]+="$(board_seconds "$work/board-$1") "
  board_bytes[$1]+="$(board_card_bytes "$work/board-$1") "
}
for round in $(seq "$BOARD_ROUNDS"); do
  for kind in $([ $((round % 2)) = 1 ] && echo "plain z" || echo "z plain"); do
    board "$kind"
  done
done
for kind in plain z; do
  samples[bytes_$kind]=${board_bytes[$kind]}
done
printf '\n%-62s %7s %7s %7s\n' "emulated board ($BOARD_ROUNDS rounds, both boots)" median min max
for s in plain:"stored as it is" z:"compressed"; do
  printf '%-62s %7.1f %7.1f %7.1f\n' "  seconds, ${s#*:}" "$(median "board_${s%%:*}")" \
    "$(lowest "board_${s%%:*}")" "$(highest "board_${s%%:*}")"
  printf '%-62s %7.1f %7.1f %7.1f\n' "  MB read from the card, ${s#*:}" \
    "$(awk -v b="$(median "bytes_${s%%:*}")" 'BEGIN {print b / 1e6}')" \
    "$(awk -v b="$(lowest "bytes_${s%%:*}")" 'BEGIN {print b / 1e6}')" \
    "$(awk -v b="$(highest "bytes_${s%%:*}")" 'BEGIN {print b / 1e6}')"
done
cards=$(stat -c %s "$work/board-plain.img") cardz=$(stat -c %s "$work/board-z.img")
compare "board: bytes read from the card, compressed / stored" bytes_z bytes_plain "" "" 0.4
compare "board: time of both boots, compressed / stored" board_z board_plain "" "" 0.8
awk -v z="$cardz" -v p="$cards" 'BEGIN {printf "%-54s %5.2f  (%d of %d bytes; target <= 0.4: %s)\n",
  "board: bytes the card holds, compressed / stored", z / p, z, p, z / p <= 0.4 ? "met" : "NOT met"}'
