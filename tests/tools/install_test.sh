#!/usr/bin/env bash
# What a packager gets from a build: `cmake --install` into a temporary
# prefix installs exactly the files below (cmake/Install.cmake), the
# component "tools" alone the three programs; the installed programs say
# the project's version, the installed completion registers itself, each
# manual page has its synopsis, exit statuses and examples and renders
# without a warning, the ARM updater is a 32-bit ARM program that says its
# version, and the Debian package CPack makes holds the host tools' files
# under /usr with the libraries' packages as its dependencies.
#
#   install_test.sh BUILD VERSION TOOLS MAN ARM
#
# TOOLS: 1 when the build makes the host tools (0: a cross build, which
# installs the ARM updater alone); MAN: 1 when it makes the manual pages
# (help2man found); ARM: 1 when it makes the static ARM updater.
set -uo pipefail
build=$1 version=$2 with_tools=$3 man=$4 arm=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }
sorted() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort; }
install_into() {  # PREFIX [--component NAME]
  cmake --install "$build" --prefix "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "cmake --install $*"; }
}

host=
if [[ $with_tools == 1 ]]; then
  host="bin/devsim bin/mbr bin/pkgtool"
  host+=" share/bash-completion/completions/devsim share/bash-completion/completions/pkgtool"
  [[ $man == 1 ]] && host+=" share/man/man1/devsim.1 share/man/man1/mbr.1 share/man/man1/pkgtool.1"
fi
all=$host
[[ $arm == 1 ]] && all+=" lib/updater/arm/updater"
install_into "$work/all"
[[ $(files_under "$work/all") == "$(sorted "$all")" ]] ||
  fail "cmake --install installs: $(files_under "$work/all" | paste -sd' ')"

if [[ $with_tools == 1 ]]; then
  install_into "$work/tools" --component tools
  [[ $(files_under "$work/tools") == "$(sorted "bin/devsim bin/mbr bin/pkgtool")" ]] ||
    fail "the tools component installs: $(files_under "$work/tools" | paste -sd' ')"
  for tool in pkgtool devsim mbr; do
    line=$("$work/all/bin/$tool" --version)
    [[ $line == "$tool $version" ]] || fail "installed $tool --version says '$line'"
  done
  for tool in pkgtool devsim; do
    file=$work/all/share/bash-completion/completions/$tool
    bash --norc --noprofile -c 'source "$1" && complete -p "$2"' _ "$file" "$tool" 2>&1 |
      grep -qx "complete -F _$tool $tool" || fail "$file does not complete $tool"
  done
fi

if [[ $with_tools == 1 && $man == 1 ]]; then
  for tool in pkgtool devsim mbr; do
    page=$work/all/share/man/man1/$tool.1
    for section in NAME SYNOPSIS DESCRIPTION '"EXIT STATUS"' EXAMPLES; do
      grep -qx "\.SH $section" "$page" || fail "$tool.1 has no section $section"
    done
    grep -q "^\.TH ${tool^^} \"1\" .* \"$tool $version\"" "$page" || fail "$tool.1 does not name $tool $version"
    if command -v man >/dev/null; then
      warnings=$(MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null)
      [[ -z $warnings ]] || fail "man $tool.1 warns: $warnings"
    fi
  done
fi

# e_ident[4] 1: 32 bits; e_machine 40: ARM.  Asked for its version under
# qemu-arm, with a root it would refuse were --version not taken first.
if [[ $arm == 1 ]]; then
  updater=$work/all/lib/updater/arm/updater
  [[ $(od -An -tx1 -j4 -N1 "$updater") == " 01" && $(od -An -tu2 -j18 -N2 "$updater") == *" 40" ]] ||
    fail "$updater is not a 32-bit ARM program"
  if command -v qemu-arm >/dev/null; then
    line=$(UPDATER_ROOT=/no/such/dir qemu-arm "$updater" --version)
    [[ $line == "updater $version (package manifest formats 1 and 2)" ]] ||
      fail "the installed ARM updater's --version says '$line'"
  fi
fi

# The Debian package (make package): the host tools' files under /usr.
if [[ $with_tools == 1 ]] && ! command -v dpkg-shlibdeps >/dev/null; then
  echo "no dpkg-shlibdeps (Debian: dpkg-dev): the Debian package is not tried"
elif [[ $with_tools == 1 ]]; then
  (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/log" 2>&1 || { cat "$work/log"; fail "cpack"; }
  deb=$(ls "$work"/deb/*.deb 2>/dev/null)
  if [[ -f $deb ]]; then
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub("^\\./usr/", "", $6); print $6 }' | sort)
    [[ $listed == "$(sorted "$host")" ]] || fail "the package holds: $(paste -sd' ' <<<"$listed")"
    [[ $(dpkg-deb -f "$deb" Package Version) == $'Package: eink-updater-tools\nVersion: '"$version" ]] ||
      fail "the package is $(dpkg-deb -f "$deb" Package Version | paste -sd' ')"
    depends=$(dpkg-deb -f "$deb" Depends)
    for needed in libc6 libstdc++6 libsodium23; do
      [[ $depends == *"$needed ("* ]] || fail "the package does not depend on $needed: $depends"
    done
  else
    fail "cpack made no .deb"
  fi
fi
exit "$failed"
