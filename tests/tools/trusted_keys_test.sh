#!/usr/bin/env bash
# cmake/trusted_keys.cmake in script mode: which key files the build takes
# for the compiled-in trusted keys, and what it makes of them.  The keys are
# made here with openssl, so no key is kept in the repository.
#
#   trusted_keys_test.sh PATH/TO/trusted_keys.cmake
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v openssl >/dev/null || { echo "no openssl: skipped"; exit 0; }
for k in 1 2 3 4 5; do
  openssl genpkey -algorithm ed25519 -out "$work/k$k.key" 2>/dev/null
  openssl pkey -in "$work/k$k.key" -pubout -out "$work/k$k.pub"
done
openssl genpkey -algorithm x25519 2>/dev/null | openssl pkey -pubout -out "$work/x.pub"
body() { sed -n 2p "$1"; }
failed=0

# case NAME FILE-CONTENT-COMMAND OK COUNT [SCRIPT]
case_() {
  local name=$1 ok=$3 count=$4 script=${5:-$script}
  eval "$2" >"$work/keys"
  rm -rf "$work/out" && mkdir "$work/out"
  # In script mode the current folder is the "build folder".
  (cd "$work/out" && cmake -DUPDATER_TRUSTED_KEYS="$work/keys" -P "$script") >"$work/log" 2>&1
  local rc=$?
  local generated="$work/out/trusted_keys_builtin.cpp"
  if [ "$ok" = yes ]; then
    if [ $rc -ne 0 ] || ! grep -qx "const int g_builtinTrustedKeyCount = $count;" "$generated"; then
      echo "FAILED: $name (status $rc)"; cat "$work/log"; failed=1
    fi
  elif [ $rc -eq 0 ] || ! grep -q "UPDATER_TRUSTED_KEYS" "$work/log" || [ -e "$generated" ]; then
    echo "FAILED: $name is taken (status $rc)"; failed=1
  fi
}

case_ "one key" 'cat $work/k1.pub' yes 1
case_ "four keys with blank lines" 'for k in 1 2 3 4; do cat $work/k$k.pub; echo; done' yes 4
case_ "CR LF line ends" 'sed "s/\$/\r/" $work/k1.pub' yes 1
case_ "five keys" 'cat $work/k[1-5].pub' no 0
case_ "no key" 'echo' no 0
case_ "a private key" 'cat $work/k1.key' no 0
case_ "a line after the key" 'cat $work/k1.pub; echo junk' no 0
case_ "an X25519 key" 'cat $work/x.pub' no 0
case_ "a body cut short" 'sed "2s/....=\$/=/" $work/k1.pub' no 0

# The bodies go into the program as they are, in the file's order.
case_ "two keys, in order" 'cat $work/k2.pub $work/k1.pub' yes 2
grep -o '"MC[^"]*"' "$work/out/trusted_keys_builtin.cpp" | tr -d '"' >"$work/bodies"
printf '%s\n%s\n' "$(body "$work/k2.pub")" "$(body "$work/k1.pub")" | cmp -s - "$work/bodies" ||
  { echo "FAILED: the bodies are not the keys'"; failed=1; }

# The limit is the updater's own constant, read from its header: a tree
# whose header allows five takes five.
header=$(dirname "$script")/../firmware/trusted_keys_builtin.h
mkdir -p "$work/tree/cmake" "$work/tree/firmware"
cp "$script" "$work/tree/cmake/"
sed 's/BUILTIN_TRUSTED_KEYS_MAX = [0-9]*/BUILTIN_TRUSTED_KEYS_MAX = 5/' "$header" >"$work/tree/firmware/trusted_keys_builtin.h"
grep -q 'BUILTIN_TRUSTED_KEYS_MAX = 5' "$work/tree/firmware/trusted_keys_builtin.h" ||
  { echo "FAILED: $header holds no BUILTIN_TRUSTED_KEYS_MAX"; failed=1; }
case_ "five keys where the header allows five" 'cat $work/k[1-5].pub' yes 5 "$work/tree/cmake/$(basename "$script")"
exit "$failed"
