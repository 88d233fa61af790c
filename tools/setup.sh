#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
#
#   tools/setup.sh [--ci] [--dry-run]
#
# Without options: what `make`, `make test` and `make demo` need on a PC.
# --ci: also the ARM cross compiler, qemu-arm, clang, the libFuzzer runtime
# and Ninja, for the ARM, sanitizer and fuzzing builds of .ci/run.
# --dry-run: say what is missing and what would install it, install nothing.
#
# As root, missing packages are installed with apt-get.  Otherwise the one
# apt-get line that would install them is printed, and the script goes on:
# the build then says what it lacks.  Nothing is printed when nothing is
# missing.  Exit status 0 when everything is there afterwards, 1 when
# something is still missing, 2 on bad usage.
set -euo pipefail

# The PC build, the tests and the demo.  libpng: devsim's screenshots;
# dosfstools and fdisk: mkfs.fat, fsck.fat and sfdisk, which the tests use to
# format and read back what the updater wrote; strace: the interruption tests;
# libssl-dev: OpenSSL's libcrypto, the SHA-256 of packages; libsodium-dev:
# Ed25519 of signed packages; openssl: the tests that check pkgtool's keys
# and signatures against OpenSSL's; libzstd-dev: compressed modules (the
# updater's decompressor, pkgtool's compressor); zstd: the test that
# installs a frame of the zstd tool's; e2fsprogs: the demo's and the bench's
# file system images (mke2fs -d); help2man: the tools' manual pages, made
# from their --help; dpkg-dev: dpkg-shlibdeps, which names the Debian
# package's dependencies (make package).
packages=(cmake make g++ libpng-dev libgtest-dev libgmock-dev dosfstools fdisk strace libssl-dev
          libsodium-dev openssl libzstd-dev zstd e2fsprogs help2man dpkg-dev)
# The other builds of .ci/run.  googletest: its sources, built for ARM;
# ninja-build: the second generator the Makefile is tried with;
# libssl-dev:armhf, libsodium-dev:armhf and libzstd-dev:armhf: libcrypto.a,
# libsodium.a and libzstd.a for the static ARM updater (the armhf
# architecture is added to dpkg for them); man-db: man, which reads the
# pages of the installed package.
ci_packages=(g++-arm-linux-gnueabihf qemu-user googletest clang libclang-rt-dev ninja-build
             libssl-dev:armhf libsodium-dev:armhf libzstd-dev:armhf man-db)

dry_run=0
for arg in "$@"; do
  case "$arg" in
    --ci) packages+=("${ci_packages[@]}") ;;
    --dry-run) dry_run=1 ;;
    -h | --help) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option $arg (--ci, --dry-run)" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup.sh: not a Debian system; the build needs the equivalents of: ${packages[*]}"
  exit 0
fi

# dpkg-query prints "NAME ii NAME:ARCH" for an installed package (second
# letter i: installed, also when held); unknown ones are left out.  A name
# with an architecture (libsodium-dev:armhf) is that architecture's.
missing() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Package}:${Architecture}\n' \
                "${packages[@]}" 2>/dev/null | awk 'substr($2, 2, 1) == "i" { print $1; print $3 }' || true)
  local p
  for p in "${packages[@]}"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}

mapfile -t need < <(missing)
[ ${#need[@]} -eq 0 ] && exit 0

# A package of another architecture needs that architecture in dpkg first.
need_arch=""
for p in "${need[@]}"; do
  case "$p" in
    *:armhf) dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf || need_arch=armhf ;;
  esac
done
line="apt-get install -y ${need[*]}"
[ -n "$need_arch" ] && line="dpkg --add-architecture $need_arch && apt-get update && $line"
if [ "$dry_run" -eq 1 ]; then
  echo "setup.sh: missing: ${need[*]}"
  echo "setup.sh: would run: $line"
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: missing Debian packages; as root, run:"
  echo "  $line"
  exit 1
fi

echo "setup.sh: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
[ -n "$need_arch" ] && dpkg --add-architecture "$need_arch"
apt-get update -qq || echo "setup.sh: apt-get update failed; trying the package lists at hand"
apt-get install -y -qq "${need[@]}" >/dev/null || true
mapfile -t need < <(missing)
if [ ${#need[@]} -gt 0 ]; then
  echo "setup.sh: still missing after apt-get: ${need[*]}"
  exit 1
fi
exit 0
