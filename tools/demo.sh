#!/usr/bin/env bash
# make demo: a whole update on a simulated reader.  Sample modules of a real
# reader's sizes (the file system a real ext4 image of this PC's files), the
# maker's signing key, a signed package built by pkgtool (kernel, logo and
# file system compressed), a fresh sandbox device from devsim init that
# trusts the key, the update through both stages with devsim run, a tampered
# copy of the package that the device refuses, and what the device holds
# afterwards with devsim show; then a second release of the file system and
# the update to it.  With --board (make board) the same package
# goes through both stages on the emulated ARM board instead (devsim board,
# trusting the key, its update card as slow as a reader's, 10 MB/s), and
# devsim show reads the board's eMMC image; the second release goes to a
# copy of that eMMC.
#
#   bash tools/demo.sh [BUILD] [--board]     BUILD: the build folder (build/ by default)
#
# Everything it makes goes under BUILD/demo (BUILD/board-demo with --board),
# made anew each time.
set -euo pipefail

build=${1:-build}
on_board=0
[[ ${2:-} == --board ]] && on_board=1
tools=(updater pkgtool devsim)
[[ $on_board -eq 1 ]] && tools+=(arm/updater)
for tool in "${tools[@]}"; do
    if [[ ! -x $build/$tool ]]; then
        echo "demo: $build/$tool is missing; run make first" >&2
        exit 1
    fi
done
start=$SECONDS
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
build=$(cd "$build" && pwd -P)
# The tools by name, as a device maker would type them.
PATH=$build:$PATH

demo=$build/demo
[[ $on_board -eq 1 ]] && demo=$build/board-demo
rm -rf "$demo"
mkdir -p "$demo/modules"
cd "$demo"
# The updater takes a sandbox root only from these characters.
root=root
if [[ $demo =~ [^A-Za-z0-9/._+-] ]]; then
    root=$(mktemp -d /tmp/devsim-demo.XXXXXX)/root
fi

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
say_and_run() { printf '$ %s\n' "$*"; "$@"; }
# Bytes of no meaning, as many as a real module of that kind holds.
sample() { head -c "$2" /dev/urandom >"modules/$1"; }

step "sample modules in $demo/modules"
sample boot.bin $((200 * 1024))          # boot loader
sample hardinfo.bin 512                  # hard info: the board's own record
sample rckn.bin $((3 * 1024 * 1024))     # recovery kernel
sample rcfs.bin $((6 * 1024 * 1024))     # recovery file system
# kernel: programs of this PC stand for its code
find /usr/bin -type f | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((4 * 1024 * 1024)) >modules/zImage || true
# start-up picture, one 16-bit panel: white, a black frame 20 pixels wide
perl -e 'for $y (0..799) { for $x (0..599) {
           print pack("v", ($x < 20 || $x >= 580 || $y < 20 || $y >= 780) ? 0 : 0xffff) } }' >modules/logo.bin
# file system, for partition 2: ext4 with 32 MiB of this PC's documentation
# and libraries, built as a maker who ships small updates builds it (4 KiB
# blocks, fixed UUID, hash seed and times: the same files make the same image)
bash "$here/fs_image.sh" modules/rootfs.img 48 32 rootfs-files
# OEM info: the "oem" tag and an update file name, and 1 KiB on, the
# serial number, which sits inside the OEM info module's place.
{
    printf 'oem\0%-64s' 'update.img' | tr ' ' '\0'
    head -c $((1024 - 68)) /dev/zero
    printf '%-128s' 'ZR6-DEMO-000042' | tr ' ' '\0'
} >modules/oem.bin
ls -l modules | tail -n +2

step "pkgtool keygen: the maker's signing key (made anew for the demo)"
mkdir -p keys
say_and_run pkgtool keygen keys/maker

step "pkgtool create: the package, signed, at rollback index 1; kernel, logo and file system compressed"
# What the second release keeps as it is.
same=(boot=modules/boot.bin@3 hard=modules/hardinfo.bin@1 oem=modules/oem.bin@1 rckn=modules/rckn.bin@2
      rcfs=modules/rcfs.bin@2 kn=modules/zImage@7 logo=modules/logo.bin@1)
say_and_run pkgtool create update.img "${same[@]}" fs=modules/rootfs.img@12 --compress --rollback-index 1 \
    --sign keys/maker.key
say_and_run pkgtool info update.img --pub keys/maker.pub

# The second release: three libraries of the file system's tree patched,
# the image built the same way, the whole release packed again.
second_release() {
    step "a second release: three libraries of the file system patched, the image built the same way, packed thin against the first"
    cp -a rootfs-files rootfs-files-2
    # The first three shared objects by name grow by a patch's worth of
    # bytes, dated the day of the release.
    find rootfs-files-2 -type f -name '*.so*' | LC_ALL=C sort | head -n 3 | while read -r lib; do
        perl -e 'print "release 2 patch\n" x 375' >>"$lib"
        touch -d 2026-02-01T00:00:00Z "$lib"
        echo "  patched ${lib#rootfs-files-2/}"
    done
    bash "$here/fs_image.sh" --tree rootfs-files-2 modules/rootfs-2.img 48
    # A thin package: it carries only what a device holding the package
    # that was shipped (update.img) lacks.
    say_and_run pkgtool create update-2.img "${same[@]}" fs=modules/rootfs-2.img@13 --compress \
        --base update.img --thin --rollback-index 1 --sign keys/maker.key
    say_and_run pkgtool info update-2.img --pub keys/maker.pub
}

if [[ $on_board -eq 1 ]]; then
    step "devsim board: the update on the emulated ARM board, as the reader does it"
    say_and_run devsim board board update.img --keep --trust keys/maker.pub --card-speed 10
    step "devsim show: what the board's eMMC holds now"
    say_and_run devsim show board/emmc.img
    second_release
    step "devsim board: the update to the second release, on a copy of the board's eMMC"
    say_and_run devsim board board-2 update-2.img --emmc board/emmc.img --keep --trust keys/maker.pub \
        --card-speed 10
    step "devsim show: what the board's eMMC holds now"
    say_and_run devsim show board-2/emmc.img
    step "done in $((SECONDS - start)) s"
    echo "the screens:              $demo/board/boot1/screen.png, boot2/screen.png"
    echo "the serial console:       $demo/board/boot1/console.log, boot2/console.log"
    echo "the updater's own output: $demo/board/boot1/updater.log, boot2/updater.log"
    echo "the second release:       $demo/board-2/boot1/screen.png, console.log, updater.log"
    exit 0
fi

step "devsim init: a new sandbox device that trusts the maker's key"
say_and_run devsim init "$root" --trust keys/maker.pub

step "a tampered copy: one bit of the kernel flipped; the device refuses it and writes nothing"
cp update.img tampered.img
# The kernel's data starts at its offset in the package's index.
kn_offset=$(pkgtool info update.img --json | sed -n 's/.*"module": "kn".*"offset": \([0-9]*\),.*"used".*/\1/p')
perl -e 'open(my $f, "+<", $ARGV[0]) or die; seek($f, $ARGV[1], 0); read($f, my $c, 1);
         seek($f, $ARGV[1], 0); print $f chr(ord($c) ^ 1);' tampered.img $((kn_offset + 1000))
say_and_run pkgtool verify tampered.img --pub keys/maker.pub || true
say_and_run devsim run "$root" tampered.img || true

step "devsim run: the update, as the reader does it"
say_and_run devsim run "$root" update.img

step "devsim show: what the device holds now"
say_and_run devsim show "$root"

second_release
step "devsim run: the update to the second release"
say_and_run devsim run "$root" update-2.img

step "devsim show: what the device holds now"
say_and_run devsim show "$root"

root=$(cd "$root" && pwd -P)
step "done in $((SECONDS - start)) s"
echo "the final screen:         $root/screen.png"
echo "the updater's own output: $root/var/log/updater-stage1.log, updater-stage2.log"
echo "try also:                 $build/devsim run $root $demo/update.img --factory --verbose"
