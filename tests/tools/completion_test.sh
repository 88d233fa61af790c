#!/usr/bin/env bash
# The bash completion of pkgtool and devsim (tools/completion), sourced into
# a bash of its own: the functions that `complete -p` names for each tool,
# given command lines split as readline splits them (at blanks and at '='),
# offer the words a user would want there.  Then, against the built tools:
# the commands offered are those of `TOOL --help`, and each command's
# options those of its usage line, so the completion cannot fall behind
# the programs.
#
#   completion_test.sh COMPLETION_FILE PKGTOOL DEVSIM
set -uo pipefail
completion=$(realpath "$1") pkgtool=$(realpath "$2") devsim=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# shellcheck source=/dev/null
source "$completion" || { echo "FAILED: $completion does not load"; exit 1; }
declare -A function=()
for tool in pkgtool devsim; do
  line=$(complete -p "$tool" 2>/dev/null) || { fail "no completion for $tool"; continue; }
  function[$tool]=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$line")
done
[[ $failed -eq 0 ]] || exit 1

# The replies for the command line LINE, the cursor at its end, sorted and
# on one line.
complete_line() {
  local line=$1
  read -ra COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  "${function[${COMP_WORDS[0]}]}" "${COMP_WORDS[0]}" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

# The files a path completes among.
mkdir -p "$work/cards/reader"
touch "$work/cards/u-boot.bin" "$work/cards/zImage" "$work/cards/maker.key" "$work/cards/maker.pub"
cd "$work/cards" || exit 1

# expect LINE REPLIES
expect() {
  local got
  got=$(complete_line "$1")
  [[ $got == "$2" ]] || fail "'$1' offers '$got', not '$2'"
}
expect "pkgtool cr" "create"
expect "pkgtool --v" "--version"
expect "devsim s" "shot show"
expect "pkgtool create o" ""
expect "pkgtool create r" "reader"
# Modules after OUT, each once; files after NAME= (readline replaces what
# follows the '=').
expect "pkgtool create out.img " "boot= fs= hard= kn= logo= oem= rcfs= rckn="
expect "pkgtool create out.img r" "rcfs= rckn="
expect "pkgtool create out.img boot=u-boot.bin@2 " "fs= hard= kn= logo= oem= rcfs= rckn="
expect "pkgtool create out.img b" "boot="
expect "pkgtool create out.img boot=u-" "u-boot.bin"
expect "pkgtool create out.img kn=" "maker.key maker.pub reader u-boot.bin zImage"
expect "pkgtool create out.img kn=zImage -- l" "logo="
expect "pkgtool create out.img --compress=kn,l" "kn,logo"
expect "pkgtool create out.img --compress=" "boot fs hard kn logo oem rcfs rckn"
expect "pkgtool create out.img --l" "--level"
expect "pkgtool create out.img --sign m" "maker.key maker.pub"
expect "pkgtool create out.img --sign=maker.k" "maker.key"
expect "pkgtool create out.img --level " ""
expect "pkgtool extract update.img " "boot fs hard kn logo oem rcfs rckn"
expect "pkgtool extract update.img k" "kn"
expect "pkgtool extract update.img kn z" "zImage"
expect "pkgtool verify update.img --pub " "maker.key maker.pub reader u-boot.bin zImage"
expect "pkgtool verify update.img --" "--help --json --pub"
expect "pkgtool frob " ""
expect "devsim board dir update.img --card-size " "1G 2G 4G"
expect "devsim board dir update.img --card-size=2" "2G"
expect "devsim board dir update.img --pieces " "reader"
expect "devsim run r" "reader"
expect "devsim run reader update.img --" "--factory --help --updater --verbose"

# What the programs say: the commands of TOOL --help ("commands:" up to the
# blank line), the options of each command's usage lines (up to the first
# blank line).
for tool in pkgtool devsim; do
  program=${!tool}
  help=$("$program" --help) || { fail "$tool --help"; continue; }
  commands=$(sed -n '/^commands:$/,/^$/s/^  \([a-z]*\) .*/\1/p' <<<"$help" | sort | paste -sd' ')
  [[ -n $commands ]] || fail "$tool --help lists no commands"
  expect "$tool " "$(printf '%s\n' --help --version $commands | sort | paste -sd' ')"
  for command in $commands; do
    options=$("$program" "$command" --help | sed '/^$/q' | grep -o -- '--[a-z][a-z-]*' | sort -u)
    expect "$tool $command --" "$(printf '%s\n' --help $options | sort -u | paste -sd' ')"
  done
done
exit "$failed"
