#!/usr/bin/env bash
# tools/setup.sh against stand-ins for dpkg-query, id and apt-get, so that
# nothing is ever installed: what it reports, what it would run, and that it
# runs apt-get only as root and only for what is missing.
#
#   setup_test.sh PATH/TO/setup.sh
set -uo pipefail
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query: every package named in $work/installed is installed.
cat >"$work/bin/dpkg-query" <<STUB
#!/bin/sh
shift 2
for p in "\$@"; do grep -qxF "\$p" "$work/installed" 2>/dev/null && echo "\$p ii "; done
exit 0
STUB
# dpkg --print-foreign-architectures: those in $work/foreign;
# --add-architecture is recorded.
cat >"$work/bin/dpkg" <<STUB
#!/bin/sh
case "\$1" in
  --print-foreign-architectures) cat "$work/foreign" 2>/dev/null ;;
  --add-architecture) echo "dpkg \$*" >>"$work/apt-get.log"; echo "\$2" >>"$work/foreign" ;;
esac
exit 0
STUB
# id -u: the uid in $work/uid.
printf '#!/bin/sh\ncat "%s/uid"\n' "$work" >"$work/bin/id"
# apt-get: records its arguments; "install" makes the packages installed.
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "\$*" >>"$work/apt-get.log"
[ "\$1" = install ] && shift 3 && printf '%s\n' "\$@" >>"$work/installed"
exit 0
STUB
chmod +x "$work/bin/"*

host="cmake make g++ libpng-dev libgtest-dev libgmock-dev dosfstools fdisk strace libssl-dev libsodium-dev openssl libzstd-dev zstd e2fsprogs help2man dpkg-dev"
ci="g++-arm-linux-gnueabihf qemu-user googletest clang libclang-rt-dev ninja-build libssl-dev:armhf libsodium-dev:armhf libzstd-dev:armhf man-db"
failed=0

# case NAME UID INSTALLED EXPECTED-STATUS EXPECTED-OUTPUT EXPECTED-APT-LOG OPTIONS...
case_() {
  local name=$1 uid=$2 installed=$3 status=$4 output=$5 apt=$6
  shift 6
  echo "$uid" >"$work/uid"
  # FOREIGN: dpkg's other architectures (armhf unless given).
  printf '%s\n' ${FOREIGN-armhf} >"$work/foreign"
  printf '%s\n' $installed >"$work/installed"
  rm -f "$work/apt-get.log"
  local got rc
  got=$(PATH="$work/bin:$PATH" bash "$setup" "$@" 2>&1)
  rc=$?
  local log=""
  [ -f "$work/apt-get.log" ] && log=$(cat "$work/apt-get.log")
  if [ "$rc" != "$status" ] || [ "$got" != "$output" ] || [ "$log" != "$apt" ]; then
    echo "FAILED: $name"
    echo "  status $rc, expected $status"
    echo "  output:"; printf '%s\n' "$got" | sed 's/^/    /'
    echo "  expected:"; printf '%s\n' "$output" | sed 's/^/    /'
    echo "  apt-get: [$log], expected [$apt]"
    failed=1
  fi
}

case_ "everything there: silent" 1000 "$host" 0 "" ""
case_ "everything there, ci: silent" 1000 "$host $ci" 0 "" "" --ci
case_ "not root: the one line" 1000 "cmake make g++" 1 \
  "setup.sh: missing Debian packages; as root, run:
  apt-get install -y libpng-dev libgtest-dev libgmock-dev dosfstools fdisk strace libssl-dev libsodium-dev openssl libzstd-dev zstd e2fsprogs help2man dpkg-dev" ""
case_ "ci adds the cross and fuzzing packages" 1000 "$host" 1 \
  "setup.sh: missing Debian packages; as root, run:
  apt-get install -y $ci" "" --ci
case_ "root installs only what is missing" 0 "cmake make g++ libpng-dev" 0 \
  "setup.sh: installing libgtest-dev libgmock-dev dosfstools fdisk strace libssl-dev libsodium-dev openssl libzstd-dev zstd e2fsprogs help2man dpkg-dev" \
  "update -qq
install -y -qq libgtest-dev libgmock-dev dosfstools fdisk strace libssl-dev libsodium-dev openssl libzstd-dev zstd e2fsprogs help2man dpkg-dev"
case_ "dry run never installs, even as root" 0 "" 1 \
  "setup.sh: missing: $host
setup.sh: would run: apt-get install -y $host" "" --dry-run
FOREIGN="" case_ "an ARM library on a dpkg without armhf: the architecture first" 0 "$host" 0 \
  "setup.sh: installing $ci" \
  "dpkg --add-architecture armhf
update -qq
install -y -qq $ci" --ci
FOREIGN="" case_ "not root, no armhf: the line adds it" 1000 "$host" 1 \
  "setup.sh: missing Debian packages; as root, run:
  dpkg --add-architecture armhf && apt-get update && apt-get install -y $ci" "" --ci
case_ "unknown option" 1000 "$host" 2 "setup.sh: unknown option --all (--ci, --dry-run)" "" --all

exit "$failed"
