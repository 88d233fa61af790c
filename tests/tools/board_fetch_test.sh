#!/usr/bin/env bash
# tools/board/fetch.sh as an ordinary user, against stand-ins for id, dpkg,
# apt-cache, apt-get and the host's tools: where the board's pieces cannot
# be had here, --test says how to get them in one line (also in
# DIR/unavailable) and exits with 77, which ctest counts as skipped; a
# fault is still a failure; an ordinary user downloads the packages itself.
#
#   board_fetch_test.sh PATH/TO/fetch.sh
set -uo pipefail
fetch=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The stand-ins, steered by files in $work/state: foreign (dpkg's foreign
# architectures), lists (apt has the armhf lists), download (apt-get
# download works); every call is logged.
bin=$work/bin
mkdir -p "$bin" "$work/state"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"; chmod +x "$bin/$1"; }
for tool in qemu-system-arm fdtput mcopy cpio mkfs.fat; do stub "$tool" 'exit 0'; done
stub id '[ "$1" = -u ] && { echo 1000; exit 0; }; exec /usr/bin/id "$@"'
stub dpkg "echo \"dpkg \$*\" >>'$work/calls'
[ \"\$1\" = --print-foreign-architectures ] && { cat '$work/state/foreign' 2>/dev/null; exit 0; }
exit 1"
stub apt-cache "echo \"apt-cache \$*\" >>'$work/calls'
[ -e '$work/state/lists' ] || exit 100
[ \"\$1\" = depends ] && echo '  Depends: linux-image-9.9.9-armmp'
exit 0"
stub apt-get "echo \"apt-get \$*\" >>'$work/calls'
[ \"\$1\" = download ] && [ -e '$work/state/download' ] || exit 100
name=\${3%:armhf}
echo 'not a package' >\"\${name}_1_armhf.deb\""

# case NAME STATE OPTION STATUS WORDS: fetch.sh [OPTION] DIR with the
# stand-ins in STATE ("foreign lists download", any of them) ends with
# STATUS and says WORDS on standard error (in one line when skipped).
# DIR is made anew unless KEEP_DIR is set.
case_() {
  local name=$1 state=$2 option=$3 status=$4 words=$5
  rm -rf "$work/state"/* "$work/calls"
  [ -n "${KEEP_DIR:-}" ] || rm -rf "$work/dir"
  for s in $state; do
    if [ "$s" = foreign ]; then echo armhf >"$work/state/foreign"; else touch "$work/state/$s"; fi
  done
  PATH="$bin:$PATH" bash "$fetch" $option "$work/dir" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ $rc -ne "$status" ] || ! grep -qF -- "$words" "$work/err" ||
     { [ "$status" -eq 77 ] && [ "$(wc -l <"$work/err")" -ne 1 ]; }; then
    echo "FAILED: $name: status $rc, said:"; cat "$work/err"; failed=1
  fi
  if [ "$option" = --test ] && [ "$status" -eq 77 ] && ! cmp -s "$work/err" "$work/dir/unavailable"; then
    echo "FAILED: $name: $work/dir/unavailable does not hold the line said"; failed=1
  fi
  if [ "$status" -ne 77 ] && [ -e "$work/dir/unavailable" ]; then
    echo "FAILED: $name: DIR/unavailable left behind"; failed=1
  fi
  if grep -qE '^(dpkg --add-architecture|apt-get update)' "$work/calls" 2>/dev/null; then
    echo "FAILED: $name: an ordinary user ran what needs root:"; cat "$work/calls"; failed=1
  fi
}

once="as root, run once: dpkg --add-architecture armhf && apt-get update"
case_ "no armhf in dpkg" "" --test 77 "dpkg does not know the armhf architecture, so the board's kernel and busybox cannot be downloaded; $once"
case_ "no armhf lists" "foreign" --test 77 "apt has no armhf package lists, so the board's kernel and busybox cannot be downloaded; $once"
case_ "no mirror" "foreign lists" --test 77 "cannot download linux-image-9.9.9-armmp:armhf from Debian's mirrors"
case_ "without --test it is a failure" "foreign lists" "" 2 "cannot download linux-image-9.9.9-armmp:armhf"
# Downloaded as the user: the packages come, and a damaged one is a fault.
case_ "a damaged download" "foreign lists download" --test 2 "cannot unpack $work/dir/debs/linux-image-9.9.9-armmp_1_armhf.deb"
grep -qx 'apt-get download -qq linux-image-9.9.9-armmp:armhf' "$work/calls" ||
  { echo "FAILED: the ordinary user did not download the kernel:"; cat "$work/calls"; failed=1; }
# The note of a run that could not fetch goes with the next run that can.
rm -rf "$work/dir" && mkdir -p "$work/dir" && echo "board: old" >"$work/dir/unavailable"
KEEP_DIR=1 case_ "a fault after an unavailable run" "foreign lists download" --test 2 "cannot unpack"
exit "$failed"
