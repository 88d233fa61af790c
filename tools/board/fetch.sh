#!/usr/bin/env bash
# The pieces of the emulated reader board, from Debian's packages: QEMU's
# vexpress-a9 board boots Debian's armhf kernel with the eMMC as
# /dev/mmcblk0 and a 600x800 16-bit /dev/fb0, and a tiny initramfs of
# busybox-static runs the updater on it.
#
#   bash tools/board/fetch.sh [--compiler|--test] DIR    DIR: where the pieces are kept (BUILD/board)
#
# The host's tools (qemu-system-arm, device-tree-compiler, mtools, cpio,
# dosfstools; with --compiler also the ARM cross compiler that builds the
# board's updater) are installed with apt-get when missing.  The kernel and busybox
# are downloaded as armhf packages and unpacked into DIR, never installed; the
# packages stay in DIR/debs, so a second run needs nothing from outside.  It
# leaves in DIR:
#   vmlinuz          the kernel
#   board.dtb        the board's device tree, with a panel for the display
#                    controller and the node the LED's sysfs folder hangs on
#   initramfs.gz     busybox, the drivers the board needs, tools/board/init
# When something cannot be had it says so in one line and exits with 2.
#
# Root is needed only to install the host's tools and, once, to add the
# armhf architecture to dpkg and fetch its package lists (dpkg
# --add-architecture armhf && apt-get update); with those there, anyone
# downloads the two packages.  --test, as `make test` runs it: where the
# pieces cannot be had on this machine (no root for what needs it, no
# mirror), the line that says how to get them also goes to DIR/unavailable,
# where the board's tests find it, and the exit status is 77, which ctest
# counts as skipped.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
compiler=0
test_run=0
case ${1:-} in
    --compiler) compiler=1; shift ;;
    --test) test_run=1; shift ;;
esac
if [[ $# -ne 1 || $1 == -* ]]; then
    echo "usage: bash tools/board/fetch.sh [--compiler|--test] DIR" >&2
    exit 2
fi
mkdir -p "$1" 2>/dev/null || { echo "board: cannot make the folder $1" >&2; exit 2; }
dir=$(cd "$1" && pwd -P)
cant() { echo "board: $*" >&2; exit 2; }
# What this machine or this user cannot have; everything else is a fault.
unavailable() {
    echo "board: $*" >&2
    if [[ $test_run -eq 1 ]]; then
        echo "board: $*" >"$dir/unavailable"
        exit 77
    fi
    exit 2
}
# Runs that start together (tests in parallel) fetch one after the other.
exec 9>"$dir/.lock"
flock 9
rm -f "$dir/unavailable"

# The drivers the board needs that Debian builds as modules: the eMMC's
# controller, the disks for the update card and the state, FAT with the
# character sets its mount asks for.  Their own dependencies come along.
modules=(armmmci virtio_mmio virtio_blk fat vfat nls_cp437 nls_ascii)

# --- the host's tools
need=()
have() { command -v "$1" >/dev/null 2>&1 || [[ -x /usr/sbin/$1 || -x /sbin/$1 ]]; }
have qemu-system-arm || need+=(qemu-system-arm)
have fdtput || need+=(device-tree-compiler)
have mcopy || need+=(mtools)
have cpio || need+=(cpio)
have mkfs.fat || need+=(dosfstools)
[[ $compiler -eq 1 ]] && { have arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf); }
# The ARM updater links libcrypto.a, libsodium.a and libzstd.a for armhf,
# installed as a foreign architecture's packages.
armhf=0
for lib in crypto:libssl sodium:libsodium zstd:libzstd; do
    if [[ $compiler -eq 1 && ! -e /usr/lib/arm-linux-gnueabihf/lib${lib%%:*}.a ]]; then
        need+=(${lib#*:}-dev:armhf)
        dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf || armhf=1
    fi
done
if [[ ${#need[@]} -gt 0 ]]; then
    if [[ $(id -u) -ne 0 ]] || ! have apt-get; then
        unavailable "missing host tools; install them with:$([[ $armhf -eq 1 ]] && echo " dpkg --add-architecture armhf && apt-get update &&") apt-get install ${need[*]}"
    fi
    echo "board: installing ${need[*]}"
    { { [[ $armhf -eq 0 ]] || dpkg --add-architecture armhf; } && apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"; } \
        >"$dir/apt.log" 2>&1 || cant "cannot install ${need[*]} with apt-get (see $dir/apt.log)"
fi

# --- up to date already?
made=("$dir/vmlinuz" "$dir/board.dtb" "$dir/initramfs.gz")
fresh=1
for f in "${made[@]}"; do
    [[ -s $f && $f -nt $here/init && $f -nt $here/fetch.sh ]] || fresh=0
done
[[ $fresh -eq 1 ]] && exit 0

# --- the armhf packages, downloaded once
debs=$dir/debs
mkdir -p "$debs"
deb_of() { ls "$debs"/"$1"_*_armhf.deb 2>/dev/null | head -n 1 || true; }
apt_ready=0
# Adding the architecture and fetching the lists need root; downloading
# does not.
apt_for_armhf() {
    [[ $apt_ready -eq 1 ]] && return 0
    local root=0 once="dpkg --add-architecture armhf && apt-get update"
    [[ $(id -u) -eq 0 ]] && root=1
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        [[ $root -eq 1 ]] || unavailable "dpkg does not know the armhf architecture, so the board's kernel and busybox cannot be downloaded; as root, run once: $once"
        dpkg --add-architecture armhf || cant "cannot add the armhf architecture to dpkg"
    fi
    if ! apt-cache show busybox-static:armhf >/dev/null 2>&1; then
        [[ $root -eq 1 ]] || unavailable "apt has no armhf package lists, so the board's kernel and busybox cannot be downloaded; as root, run once: $once"
        apt-get update -qq >"$dir/apt.log" 2>&1 ||
            unavailable "apt-get update failed, Debian's mirrors cannot be reached (see $dir/apt.log)"
    fi
    apt_ready=1
}
download() {
    (cd "$debs" && apt-get download -qq "$1:armhf" >"$dir/apt.log" 2>&1) ||
        unavailable "cannot download $1:armhf from Debian's mirrors (see $dir/apt.log)"
}

kernel_deb=$(ls "$debs"/linux-image-*-armmp_*_armhf.deb 2>/dev/null | grep -v -- '-dbg_' | sort -V | tail -n 1 || true)
if [[ -z $kernel_deb ]]; then
    apt_for_armhf
    # The package's name changes with every kernel update: ask the
    # metapackage which one is current.
    name=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^:]*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1)
    [[ -n $name ]] || unavailable "apt-cache names no kernel for linux-image-armmp:armhf (as root: apt-get update)"
    download "$name"
    kernel_deb=$(deb_of "$name")
    [[ -n $kernel_deb ]] || cant "apt-get download left no $name package in $debs"
fi
busybox_deb=$(deb_of busybox-static)
if [[ -z $busybox_deb ]]; then
    apt_for_armhf
    download busybox-static
    busybox_deb=$(deb_of busybox-static)
    [[ -n $busybox_deb ]] || cant "apt-get download left no busybox-static package in $debs"
fi

# --- unpacked into a scratch folder, the pieces taken out
work=$dir/unpacked
rm -rf "$work"
mkdir -p "$work/kernel" "$work/busybox"
dpkg-deb -x "$kernel_deb" "$work/kernel" || cant "cannot unpack $kernel_deb"
dpkg-deb -x "$busybox_deb" "$work/busybox" || cant "cannot unpack $busybox_deb"
kernel=$(ls "$work"/kernel/boot/vmlinuz-* 2>/dev/null | head -n 1)
dtb=$(ls "$work"/kernel/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb 2>/dev/null | head -n 1)
moddir=$(ls -d "$work"/kernel/lib/modules/* 2>/dev/null | head -n 1)
[[ -n $kernel && -n $dtb && -n $moddir ]] || cant "$kernel_deb holds no vmlinuz, vexpress-v2p-ca9.dtb or modules"
[[ -x $work/busybox/bin/busybox ]] || cant "$busybox_deb holds no bin/busybox"

# --- the device tree
# Debian's tree wires the display controller to a DVI bridge that the
# framebuffer driver refuses; a plain 600x800 panel takes its place.  At
# 16 bits per pixel the controller needs less bandwidth than it is allowed,
# so the driver picks that depth.
tree=$work/board.dtb
cp "$dtb" "$tree"
clcd=/clcd@10020000
clcd_end=$(fdtget -t u "$tree" $clcd/port/endpoint phandle) || cant "$dtb has no $clcd/port/endpoint"
last=$(dtc -q -I dtb -O dts "$tree" | sed -n 's/.*phandle = <\(0x[0-9a-f]*\)>;.*/\1/p' |
    while read -r h; do echo $((h)); done | sort -n | tail -n 1)
panel_end=$((last + 1))
put() { fdtput "$tree" "$@" || cant "fdtput $* failed on $dtb"; }
put -c /panel /panel/port /panel/port/endpoint /panel/panel-timing
put -t s /panel compatible panel-dpi
put -t u /panel/port/endpoint phandle $panel_end
put -t u /panel/port/endpoint remote-endpoint "$clcd_end"
put -t u $clcd/port/endpoint remote-endpoint $panel_end
put -t u $clcd max-memory-bandwidth 80000000
t=/panel/panel-timing
put -t u $t clock-frequency 30000000
put -t u $t hactive 600
put -t u $t vactive 800
put -t u $t hfront-porch 16
put -t u $t hback-porch 48
put -t u $t hsync-len 32
put -t u $t vfront-porch 3
put -t u $t vback-porch 10
put -t u $t vsync-len 4
# The reader's LED driver keeps its sysfs files under this platform device;
# a node no driver claims makes the folder, and init puts the files in it.
put -c /zabro-leds
put -t s /zabro-leds compatible zabro,leds

# --- the initramfs: busybox, the modules in load order, init
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt,lib/modules}
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/init" "$root/init"
chmod 755 "$root/init"
order=()
add_module() {
    local name=$1 file deps d
    for d in "${order[@]}"; do [[ $d == "$name" ]] && return 0; done
    file=$(find "$moddir" \( -name "$name.ko" -o -name "$name.ko.xz" \) | head -n 1)
    [[ -n $file ]] || cant "the kernel package has no module $name"
    deps=$(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' ')
    for d in $deps; do add_module "$d"; done
    if [[ $file == *.xz ]]; then
        xz -dc "$file" >"$root/lib/modules/$name.ko"
    else
        cp "$file" "$root/lib/modules/$name.ko"
    fi
    order+=("$name")
}
for m in "${modules[@]}"; do add_module "$m"; done
printf '%s\n' "${order[@]}" >"$root/lib/modules/order"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -9) >"$work/initramfs.gz" ||
    cant "cannot pack the initramfs"

cp "$kernel" "$work/vmlinuz"
for f in vmlinuz board.dtb initramfs.gz; do mv "$work/$f" "$dir/$f"; done
rm -rf "$work"
echo "board: $(basename "$kernel_deb") and $(basename "$busybox_deb") unpacked into $dir"
