#!/usr/bin/env bash
# Small updates, measured: what the device reads from its card to go from
# one release of its file system to the next.  The pair is bench/pair.sh's:
# a 400 MiB ext4 image of this PC's files with five Debian libraries at their
# old versions (v1), the same with the new ones (v2), and another build of v1
# (the same tree, mke2fs with its defaults).
#
#   bench/adaptive.sh [BUILD]      BUILD defaults to build/
#   ROUNDS=5 BOARD=1 CARD_MBPS=10 REFERENCE=COMMIT bench/adaptive.sh
#   BOARD=only bench/adaptive.sh   the board alone (no PC figures)
#
# Every package is made by pkgtool, signed, and installed on a device that
# trusts the key, each a package of the one file system module.  The v2
# package under test is the adaptive one (pkgtool create --compress --base
# V1-PACKAGE) where this pkgtool has --base, otherwise today's --compress
# package, the baseline; the thin one (--base V1-PACKAGE --thin) where
# pkgtool has --thin.  Options pkgtool does not have are said to be "not
# available".
#
# Card bytes: every read of the package file by every thread of one run
# (strace), on a device holding v1 (installed from v1's full package, as
# shipped), on one holding another build of v1, and in the identical re-run
# that follows; each device then holds v2 byte for byte, or the line says
# so.  The bytes written to partition 2 in the re-run are counted the same
# way.
#
# Time (ROUNDS rounds, interleaved as bench/lib.sh does, each run less the
# empty run of its own updater): the first update of a blank device, against
# today's compressed package of v2 installed by today's updater (the build of
# commit REFERENCE, in $BUILD-reference, when this pkgtool has --base; this
# build itself until then), and against the package stored as it is.
#
# Memory: the updater's peak resident memory on a device holding v1 and on a
# blank one (no panel: on the reader the pixel memory is device memory).
# Size: the stripped static ARM updater.
#
# The board (BOARD=0 leaves it out; devsim board with the ARM updater and
# the pieces as make board leaves them): a keyed two-stage update, card at
# CARD_MBPS MB/s, of the pair made for the board's bench (64 MiB, as
# bench/compressed.sh's board image), with the recovery system, kernel and
# logo of bench/compressed.sh.  v2 raises the recovery system's version (its
# bytes are v1's), so that v2's first stage writes it and both boots run.
# v1's package on a blank eMMC, then v2's adaptive package (and the thin one)
# on that eMMC: each boot's card bytes and time, partition 2 then holding v2
# byte for byte.  Beside it, today's: the reference commit's ARM updater (a
# cross build in $BUILD-reference-arm) installs today's compressed package of
# v1 on a blank eMMC, then today's of v2 on it; and today's compressed
# package of v2 on a blank eMMC, the target's measure.
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
BOARD=${BOARD:-1}
CARD_MBPS=${CARD_MBPS:-10}
# The last commit before adaptive packages: today's updater and pkgtool.
REFERENCE=${REFERENCE:-7340664c263cd28f4385f4afc7da8af2337e3799}
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$top/bench/lib.sh"
# shellcheck source=bench/pair.sh
source "$top/bench/pair.sh"
updater="$top/$BUILD/updater"
pkgtool="$top/$BUILD/pkgtool"

pairs=$top/$BUILD/bench-pair
pc=1
[ "$BOARD" = only ] && pc=0
p=$pairs/400
[ "$pc" = 1 ] && pair_make "$p" 400 250
work=$(mktemp -d /tmp/updater-bench-a-XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
loop=""

# What this pkgtool can make.
create_help=$("$pkgtool" create --help 2>&1 || true)
has_base=0 has_thin=0
grep -q -- '--base' <<<"$create_help" && has_base=1
grep -q -- '--thin' <<<"$create_help" && has_thin=1

# Today's tools: this build until it has --base, then the reference commit's.
ref_updater=$updater ref_pkgtool=$pkgtool
ref_note="this build (pkgtool has no --base yet: the time ratio below is the rounds' noise)"
if [ "$has_base" = 1 ]; then
  ref=$top/$BUILD-reference
  if [ "$(cat "$ref/commit" 2>/dev/null)" != "$REFERENCE" ]; then
    echo "building today's updater and pkgtool (commit $REFERENCE) in $ref ..."
    rm -rf "$ref" "$ref-src"
    mkdir -p "$ref-src"
    git -C "$top" archive "$REFERENCE" | tar -x -C "$ref-src"
    cmake -S "$ref-src" -B "$ref" -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=ON >/dev/null &&
      cmake --build "$ref" -j "$(nproc)" --target updater pkgtool >/dev/null &&
      echo "$REFERENCE" >"$ref/commit"
  fi
  ref_updater=$ref/updater ref_pkgtool=$ref/pkgtool ref_note="commit ${REFERENCE:0:12}"
fi

"$pkgtool" keygen "$work/maker" >/dev/null
signed() {  # PKGTOOL OUT ARGS...: what pkgtool says is shown only when it fails
  "$1" create "$2" "${@:3}" --sign "$work/maker.key" >"$work/create.out" 2>&1 ||
    { echo "pkgtool create $2 ${*:3} failed:" >&2; cat "$work/create.out" >&2; return 1; }
}
size() { stat -c %s "$1"; }
what="today's --compress package (--base: not available)"
[ "$has_base" = 1 ] && what="adaptive package (--compress --base v1's package)"
if [ "$pc" = 1 ]; then

echo "packages of the pair (signed; one file system module each) ..."
signed "$pkgtool" "$work/v1.pkg" fs="$p/v1.img@1" --compress
signed "$pkgtool" "$work/v1-other.pkg" fs="$p/v1-other.img@1" --compress
signed "$pkgtool" "$work/v2-stored.pkg" fs="$p/v2.img@2"
signed "$ref_pkgtool" "$work/v2-today.pkg" fs="$p/v2.img@2" --compress
if [ "$has_base" = 1 ]; then
  signed "$pkgtool" "$work/v2.pkg" fs="$p/v2.img@2" --compress --base "$work/v1.pkg"
else
  cp "$work/v2-today.pkg" "$work/v2.pkg"
fi
if [ "$has_thin" = 1 ]; then
  signed "$pkgtool" "$work/v2-thin.pkg" fs="$p/v2.img@2" --compress --base "$work/v1.pkg" --thin
fi
: >"$work/empty.pkg"
v2_bytes=$(size "$work/v2.pkg")

# The sandbox's partition 2 holds v2 byte for byte.
holds_v2() {
  cmp -s -n "$(size "$p/v2.img")" "$p/v2.img" "$root/dev/mmcblk0p2" && echo "byte-equal" || echo "NOT byte-equal"
}
# A keyed device holding the release of PKG, then v2's package on its card.
device_holding() {  # PKG [v2 package]
  prepare "$1" 1
  run_updater "$updater" >/dev/null 2>&1 || true
  rm "$root/mnt/updatesd/update.img"
  ln "${2:-$work/v2.pkg}" "$root/mnt/updatesd/update.img"
}
echo "card bytes: v1 to v2, another build of v1 to v2, the identical re-run ..."
device_holding "$work/v1.pkg"
read_v1=$(card_bytes_read)
equal_v1=$(holds_v2)
read_again=$(card_bytes_read)
written_again=$(traced_bytes write /dev/mmcblk0p2)
equal_again=$(holds_v2)
peak_v1=$(device_holding "$work/v1.pkg" && peak_run)
device_holding "$work/v1-other.pkg"
read_other=$(card_bytes_read)
equal_other=$(holds_v2)
if [ "$has_thin" = 1 ]; then
  device_holding "$work/v1.pkg" "$work/v2-thin.pkg"
  read_thin=$(card_bytes_read)
  equal_thin=$(holds_v2)
fi
prepare "$work/v2.pkg" 1
read_blank=$(card_bytes_read)
peak_blank=$(prepare "$work/v2.pkg" 1 && peak_run)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS"
  # Each run in turn first, round by round: none gains from what ran before.
  kinds="empty empty_today v2 today stored"
  for _ in $(seq $((round % 5))); do kinds="${kinds#* } ${kinds%% *}"; done
  for kind in $kinds; do
    case $kind in
      empty) prepare "$work/empty.pkg" 1; sample empty run_updater "$updater" ;;
      empty_today) prepare "$work/empty.pkg" 1; sample empty_today run_updater "$ref_updater" ;;
      v2) prepare "$work/v2.pkg" 1; sample blank_v2 run_updater "$updater" ;;
      today) prepare "$work/v2-today.pkg" 1; sample blank_today run_updater "$ref_updater" ;;
      stored) prepare "$work/v2-stored.pkg" 1; sample blank_stored run_updater "$updater" ;;
    esac
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

arm_size=""
arm_note=$(arm_stripped_size) && { arm_size=$arm_note; arm_note=""; }
fi  # the PC's figures

# --- the board
board_note=""
if [ "$BOARD" = 0 ]; then
  board_note="left out (BOARD=0)"
elif board_missing; then
  board_note="not measured (make board builds the ARM updater and fetches the pieces)"
else
  pair_make "$pairs/64" 64 32
  b=$work/board-modules
  mkdir -p "$b"
  board_modules "$b"
  v1_modules=(rckn="$b/rckn@2" rcfs="$b/rcfs@2" kn="$b/kn@3" logo="$b/logo@1" fs="$pairs/64/v1.img@4")
  v2_modules=(rckn="$b/rckn@3" rcfs="$b/rcfs@3" kn="$b/kn@3" logo="$b/logo@1" fs="$pairs/64/v2.img@5")
  signed "$pkgtool" "$work/board-v1.pkg" "${v1_modules[@]}" --compress
  signed "$ref_pkgtool" "$work/board-today.pkg" "${v2_modules[@]}" --compress
  if [ "$has_base" = 1 ]; then
    signed "$pkgtool" "$work/board-v2.pkg" "${v2_modules[@]}" --compress --base "$work/board-v1.pkg"
  else
    cp "$work/board-today.pkg" "$work/board-v2.pkg"
  fi
  board_kinds="v1v2"
  if [ "$has_base" = 1 ]; then
    # The same with the recovery system in pieces too: a device that holds
    # it then reads none of it from the card, in either boot (but an updater
    # that predates compressed modules would write no recovery system).
    signed "$pkgtool" "$work/board-v2-rc.pkg" "${v2_modules[@]}" --compress=rckn,rcfs,kn,logo,fs \
      --base "$work/board-v1.pkg"
    board_kinds+=" rc"
  fi
  if [ "$has_thin" = 1 ]; then
    signed "$pkgtool" "$work/board-v2-thin.pkg" "${v2_modules[@]}" --compress --base "$work/board-v1.pkg" --thin
    board_kinds+=" thin"
  fi
  # Today's updater on the board: the reference commit's static ARM build.
  ref_arm=$top/$BUILD-reference-arm
  today_arm=$top/$BUILD/arm/updater today_arm_note="this build's ARM updater"
  if [ "$has_base" = 1 ]; then
    if [ "$(cat "$ref_arm/commit" 2>/dev/null)" != "$REFERENCE" ]; then
      echo "building today's ARM updater (commit $REFERENCE) in $ref_arm ..."
      rm -rf "$ref_arm"
      cmake -S "$ref-src" -B "$ref_arm" --toolchain "$ref-src/cmake/arm-linux-gnueabihf.cmake" \
        -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=OFF >/dev/null &&
        cmake --build "$ref_arm" -j "$(nproc)" --target updater >/dev/null &&
        echo "$REFERENCE" >"$ref_arm/commit"
    fi
    if [ -x "$ref_arm/updater" ]; then
      today_arm=$ref_arm/updater today_arm_note="commit ${REFERENCE:0:12}'s ARM updater"
      signed "$ref_pkgtool" "$work/board-v1-today.pkg" "${v1_modules[@]}" --compress
      board_kinds+=" today"
    fi
  fi
  # Each board is one emulated core: the runs of a step go side by side.
  echo "the board (card at $CARD_MBPS MB/s): v1 on a blank eMMC, and today's v2 on a blank eMMC ..."
  load_board=$(cut -d' ' -f1-3 /proc/loadavg)
  board_run "$work/board-v1" "$work/board-v1.pkg" --keep &
  board_run "$work/board-blank" "$work/board-today.pkg" --updater "$today_arm" &
  if [[ $board_kinds == *today* ]]; then
    board_run "$work/board-v1-today" "$work/board-v1-today.pkg" --updater "$today_arm" --keep &
  fi
  wait
  echo "the board: v2 on the eMMC holding v1 ($board_kinds) ..."
  board_run "$work/board-v1v2" "$work/board-v2.pkg" --emmc "$work/board-v1/emmc.img" --keep &
  if [[ $board_kinds == *rc* ]]; then
    board_run "$work/board-rc" "$work/board-v2-rc.pkg" --emmc "$work/board-v1/emmc.img" --keep &
  fi
  if [[ $board_kinds == *thin* ]]; then
    board_run "$work/board-thin" "$work/board-v2-thin.pkg" --emmc "$work/board-v1/emmc.img" --keep &
  fi
  if [[ $board_kinds == *today* ]]; then
    board_run "$work/board-today-v1v2" "$work/board-today.pkg" --updater "$today_arm" \
      --emmc "$work/board-v1-today/emmc.img" --keep &
  fi
  wait
  load_board+="; after: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f "$work/board-v1/emmc.img" "$work/board-v1-today/emmc.img"
  # Partition 2 of the board's eMMC (its start in the second entry of the
  # partition table) holds v2.
  board_equal() {  # DIR
    local start
    [ -f "$1/emmc.img" ] || { echo "no eMMC"; return; }
    start=$(perl -e 'open(my $f, "<", $ARGV[0]) or die; seek($f, 446 + 16 + 8, 0); read($f, my $b, 4);
                     print unpack("V", $b) * 512' "$1/emmc.img")
    cmp -s -n "$(size "$pairs/64/v2.img")" -i "0:$start" "$pairs/64/v2.img" "$1/emmc.img" &&
      echo "byte-equal" || echo "NOT byte-equal"
  }
  declare -A board_eq
  for kind in v1v2 rc thin today-v1v2; do
    [ -d "$work/board-$kind" ] || continue
    board_eq[$kind]=$(board_equal "$work/board-$kind")
    rm -f "$work/board-$kind/emmc.img"
  done
  board_v1v2=$(board_card_bytes "$work/board-v1v2")
  board_blank=$(board_card_bytes "$work/board-blank")
fi

# --- what it comes to
verdict() {  # value target
  awk -v r="$1" -v t="$2" 'BEGIN {print (r <= t) ? "met" : "NOT met"}'
}
target() {  # label value target [note]
  printf '%-54s %5s  (target <= %s: %s)%s\n' "$1" "$2" "$3" "$(verdict "$2" "$3")" "${4:+  $4}"
}
r() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
if [ "$pc" = 1 ]; then
echo
cat "$p/pair.txt"
python3 "$top/bench/blocks.py" "$p/v1.img" "$p/v2.img" --missing "$work/missing.bin"
zstd -q -19 "$work/missing.bin" -o "$work/missing.zst"
echo "the blocks found nowhere, zstd -19: $(size "$work/missing.zst") bytes"
echo
echo "v2 under test: $what, $v2_bytes bytes; today's: $ref_note"
printf '%-62s %12s %12s\n' "packages of v2 (bytes)" "" ""
printf '  %-60s %12d\n' "stored as it is" "$(size "$work/v2-stored.pkg")" \
  "today's --compress (level 3)" "$(size "$work/v2-today.pkg")" "under test" "$v2_bytes"
[ "$has_thin" = 1 ] && printf '  %-60s %12d\n' "thin (--base v1's package --thin)" "$(size "$work/v2-thin.pkg")"
printf '%-62s %12s %12s\n' "card bytes read, one run" "bytes" "result"
printf '  %-60s %12d %12s\n' "device holding v1" "$read_v1" "$equal_v1" \
  "device holding another build of v1" "$read_other" "$equal_other" \
  "the identical re-run" "$read_again" "$equal_again" \
  "a blank device" "$read_blank" ""
echo "the identical re-run wrote $written_again bytes to partition 2"
echo
echo "targets (card bytes read over the whole update, check included, / the package's size):"
target "adaptive package, device holding v1 ($equal_v1)" "$(r "$read_v1" "$v2_bytes")" 0.10
target "device holding another build of v1 ($equal_other)" "$(r "$read_other" "$v2_bytes")" 0.5
if [ "$has_thin" = 1 ]; then
  target "thin package / adaptive package, bytes" "$(r "$(size "$work/v2-thin.pkg")" "$v2_bytes")" 0.05 \
    "(the thin package on v1: $read_thin card bytes, $equal_thin)"
else
  printf '%-54s %5s  (target <= 0.05)\n' "thin package / adaptive package, bytes" "not available (pkgtool create has no --thin)"
fi
target "identical re-run" "$(r "$read_again" "$v2_bytes")" 0.01
echo "identical re-run: bytes written to partition 2: $written_again  (target 0: $([ "$written_again" = 0 ] && echo met || echo NOT met))"
compare "first update of a blank device, time / today's compressed" blank_v2 blank_today empty empty_today 1.05
target "first update of a blank device, package / today's size" "$(r "$v2_bytes" "$(size "$work/v2-today.pkg")")" 1.05
compare "PC: compressed / stored as it is, signed, keyed, time" blank_v2 blank_stored empty empty 1.0
peak=$(( peak_v1 > peak_blank ? peak_v1 : peak_blank ))
target "peak resident memory, MiB, no panel (v1 to v2 $peak_v1 KiB, blank $peak_blank KiB)" \
  "$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')" 24
fi  # the PC's figures
if [ -n "$board_note" ]; then
  echo "board, card at $CARD_MBPS MB/s, v1 to v2 / today's blank device: $board_note  (target <= 0.15)"
else
  board_line() {  # label DIR [package]
    printf '  %-50s %10d %-26s %7.1f s %-22s %s\n' "$1" "$(board_card_bytes "$2")" "($(board_card_bytes_each "$2"))" \
      "$(board_seconds "$2")" "($(board_seconds_each "$2") s)" "$(board_boots "$2") boot(s)${3:+, package $(size "$3") bytes}"
  }
  echo
  echo "the board, card at $CARD_MBPS MB/s (card bytes read in all boots (each boot), the boots' time (each); today's: $today_arm_note):"
  board_line "v1 on a blank eMMC" "$work/board-v1" "$work/board-v1.pkg"
  board_line "v1 to v2, $what" "$work/board-v1v2" "$work/board-v2.pkg"
  [ -d "$work/board-thin" ] && board_line "v1 to v2, the thin package" "$work/board-thin" "$work/board-v2-thin.pkg"
  [ -d "$work/board-rc" ] && board_line "v1 to v2, adaptive, the recovery system in pieces" "$work/board-rc" "$work/board-v2-rc.pkg"
  [ -d "$work/board-v1-today" ] && board_line "today's v1 on a blank eMMC" "$work/board-v1-today" "$work/board-v1-today.pkg"
  [ -d "$work/board-today-v1v2" ] && board_line "today's v1 to v2" "$work/board-today-v1v2" "$work/board-today.pkg"
  board_line "today's v2 on a blank eMMC" "$work/board-blank" "$work/board-today.pkg"
  echo "  partition 2 after v1 to v2: ${board_eq[v1v2]}; thin: ${board_eq[thin]:-not run};" \
    "recovery system in pieces: ${board_eq[rc]:-not run}; today's: ${board_eq[today-v1v2]:-not run}"
  echo "  load average before the board's runs: $load_board"
  target "board, v1 to v2 card bytes / today's on a blank board" "$(r "$board_v1v2" "$board_blank")" 0.15
  [ -d "$work/board-thin" ] &&
    target "board, thin v1 to v2 card bytes / today's on a blank board" "$(r "$(board_card_bytes "$work/board-thin")" "$board_blank")" 0.15
  [ -d "$work/board-rc" ] &&
    target "board, the same, recovery system in pieces" "$(r "$(board_card_bytes "$work/board-rc")" "$board_blank")" 0.15
fi
if [ "$pc" = 1 ]; then
if [ -n "$arm_size" ]; then
  target "stripped static ARM updater, KiB ($arm_size bytes)" "$(awk -v b="$arm_size" 'BEGIN {printf "%.1f", b / 1024}')" 900
else
  echo "stripped static ARM updater: $arm_note  (target <= 900 KiB)"
fi
echo "load average before the rounds: $load_before; after: $load_after; $ROUNDS rounds"
fi
