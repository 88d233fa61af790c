# What the benchmarks share: a sandbox device made quickly by hand, one-module
# packages, timed samples kept round by round, and their medians and ratios.
# Also: the bytes a run reads from the card, comparison builds, the emulated
# board.  Sourced by bench/run.sh, bench/compressed.sh and bench/adaptive.sh,
# which set:
#   work     their scratch folder (the bench's key is work/maker.pub)
#   root     the sandbox device's folder
#   updater  the updater under test
#   loop     a loop device whose cache each sample drops first, or ""
#   e        (before net and compare) the median of the updater's empty run
#   top, BUILD  the checkout and the build folder (comparison builds, the board)
#   CARD_MBPS   the board's card speed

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

# The updater's run in the sandbox as it stands under strace, every thread
# in a trace file of its own (-ff: no call is split across lines), each
# descriptor shown with its path (-y); traced_bytes then sums what that run
# read from or wrote to a file.
traced_run() {  # [binary]
  [ -n "$root" ] || { echo "traced_run: no sandbox root" >&2; return 1; }
  rm -rf "$work/trace"
  mkdir -p "$work/trace"
  UPDATER_ROOT="$root" strace -ff -y -qq -e signal=none \
    -e trace=read,pread64,readv,preadv,preadv2,write,pwrite64,writev,pwritev,pwritev2 \
    -o "$work/trace/t" "${1:-$updater}" 0 /mnt/updatesd/update.img >/dev/null 2>&1 || true
}
traced_bytes() {  # read|write PATH-IN-THE-SANDBOX (as the device names it)
  local path
  path=$(realpath -m "$root$2")
  cat "$work"/trace/t.* | awk -v kind="$1" -v p="<$path>" '
    index($0, p) && $NF ~ /^[0-9]+$/ && substr($0, 1, index($0, "(") - 1) ~ ("^p?" kind) {n += $NF}
    END {print n + 0}'
}
# The bytes one run of the updater reads from the card: every read of the
# package file, the check's and the writer's, by every thread.
card_bytes_read() {  # [binary]
  traced_run "${1:-$updater}"
  traced_bytes read /mnt/updatesd/update.img
}

# A build of the updater with other options, in $BUILD-NAME, for comparison
# (made again when the build under test is newer).
comparison_build() {  # name cmake-option...
  local dir="$top/$BUILD-$1"
  shift
  if [ ! -x "$dir/updater" ] || [ "$dir/updater" -ot "$updater" ]; then
    echo "building the updater with $* (for comparison) ..." >&2
    cmake -S "$top" -B "$dir" "$@" -DUPDATER_TESTS=OFF -DUPDATER_HOST_TOOLS=OFF >/dev/null &&
      cmake --build "$dir" -j "$(nproc)" --target updater >/dev/null
  fi
}
# The stripped static ARM updater's size in bytes, or why it is not
# measured (status 1).
arm_stripped_size() {
  if ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! command -v arm-linux-gnueabihf-strip >/dev/null; then
    echo "not measured (no ARM cross compiler: tools/setup.sh --ci installs it)"
    return 1
  fi
  if ! comparison_build arm-size -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" ||
     [ ! -x "$top/$BUILD-arm-size/updater" ]; then
    echo "not measured (the ARM build failed: see cmake --build $BUILD-arm-size)"
    return 1
  fi
  arm-linux-gnueabihf-strip -o "$work/updater-arm" "$top/$BUILD-arm-size/updater"
  stat -c %s "$work/updater-arm"
}

# The emulated board (devsim board, the ARM updater $BUILD/arm/updater and
# the pieces in $BUILD/board, as make board leaves them): whether it is
# here, the modules beside the file system, one update.
board_missing() {
  [ ! -x "$top/$BUILD/devsim" ] || [ ! -x "$top/$BUILD/arm/updater" ] || [ ! -f "$top/$BUILD/board/vmlinuz" ]
}
# The modules of a keyed two-stage update as in the demo, into DIR:
# programs of this PC for the kernels and the recovery file system, a white
# panel for the logo.
board_modules() {  # DIR
  programs() { find /usr/bin -type f | LC_ALL=C sort | xargs cat 2>/dev/null | tail -c +$(($2 + 1)) | head -c "$1" || true; }
  programs $((3 << 20)) 0 >"$1/rckn"
  programs $((6 << 20)) $((3 << 20)) >"$1/rcfs"
  programs $((4 << 20)) $((9 << 20)) >"$1/kn"
  perl -e 'print pack("v", 0xffff) x (600 * 800)' >"$1/logo"
}
# One update on the board, keyed by the bench's key, its card read at
# CARD_MBPS MB/s, by $BUILD/arm/updater or the ARM updater --updater names
# first; its report in DIR.out, a copy in /tmp when it did not end well.
# Then board_seconds and board_card_bytes read the report (the _each forms:
# boot by boot).
board_run() {  # DIR PKG [--updater ARM-UPDATER] [devsim board option...]
  local dir=$1 pkg=$2 out=$1.out arm=$top/$BUILD/arm/updater
  shift 2
  if [ "${1:-}" = --updater ]; then arm=$2; shift 2; fi
  "$top/$BUILD/devsim" board "$dir" "$pkg" --trust "$work/maker.pub" --card-speed "$CARD_MBPS" \
    --updater "$arm" --pieces "$top/$BUILD/board" "$@" >"$out" 2>&1 || true
  if ! grep -q '^update done in [0-9]* boot' "$out"; then
    echo "  the board's update in $dir did not end well: see /tmp/bench-$(basename "$dir").out" >&2
    cp "$out" "/tmp/bench-$(basename "$dir").out"
  fi
}
board_seconds() { sed -n 's/.*updater\.log (\([0-9.]*\) s)$/\1/p' "$1.out" | awk '{t += $1} END {print t}'; }
board_boots() { sed -n 's/^update done in \([0-9]*\) boot.*/\1/p' "$1.out"; }
board_card_bytes() { sed -n 's/^  card read    \([0-9]*\) bytes$/\1/p' "$1.out" | awk '{b += $1} END {print b}'; }
board_seconds_each() { sed -n 's/.*updater\.log (\([0-9.]*\) s)$/\1/p' "$1.out" | paste -sd+ -; }
board_card_bytes_each() { sed -n 's/^  card read    \([0-9]*\) bytes$/\1/p' "$1.out" | paste -sd+ -; }
