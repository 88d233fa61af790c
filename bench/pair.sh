#!/usr/bin/env bash
# Two releases of a reader's file system, for the benchmarks of small
# updates: a security release that replaces five Debian libraries (libssl3,
# libc6, libxml2, libcurl4, libexpat1; their shared objects, as dpkg-deb -x
# unpacks them, without locales, gconv modules or documents) in a tree of
# this machine's files.
#
#   bash bench/pair.sh [IMAGE_MIB [BASE_MIB [DIR]]]
#     IMAGE_MIB  the file system's size (400: the reader's; 64: the board's bench)
#     BASE_MIB   this machine's files under the libraries (250: a tree of 275 MB)
#     DIR        where the images go (build/bench-pair/IMAGE_MIB)
#
# DIR/v1.img   the old libraries in the tree, made with tools/fs_image.sh as
#              a maker who ships small updates makes a release (4 KiB blocks,
#              fixed UUID, hash seed and times)
# DIR/v2.img   the same tree with the new libraries, made the same way: the
#              two releases differ in the file system only
# DIR/v1-other.img  another build of v1: the same files copied anew, mke2fs
#              with its defaults (random UUID and seed, the copy's own times)
#
# The Debian packages are fetched once (apt-get download NAME=VERSION) into
# build/bench-pair/debs; the images are made once and kept, unless the
# parameters or the versions change (DIR/pair.txt says what they hold).
# PAIR_LIBS="NAME=OLD:NEW ..." takes other versions; a version apt no longer
# offers is replaced by the two highest it does offer, and the run says so.
#
# Sourced (with $top set to the checkout), it defines pair_make and runs
# nothing.

PAIR_LIBS=${PAIR_LIBS:-"libssl3=3.0.20-1~deb12u2:3.0.22-1~deb12u2 libc6=2.36-9+deb12u14:2.36-9+deb12u15
  libxml2=2.9.14+dfsg-1.3~deb12u4:2.9.14+dfsg-1.3~deb12u6 libcurl4=7.88.1-10+deb12u5:7.88.1-10+deb12u15
  libexpat1=2.5.0-1+deb12u2:2.5.0-1+deb12u6"}

# pair_deb DEBS NAME VERSION: the path of NAME's package at VERSION, fetched
# into DEBS when missing; nothing (and status 1) when apt cannot fetch it.
pair_deb() {
  local debs=$1 name=$2 version=$3 file
  file=$debs/${name}_${version#*:}_amd64.deb
  if [[ ! -s $file ]]; then
    (cd "$debs" && apt-get download -q "$name=$version" >/dev/null 2>&1) || return 1
  fi
  [[ -s $file ]] && echo "$file"
}

# pair_versions DEBS NAME OLD NEW: "OLD_DEB NEW_DEB", the pinned versions or,
# where apt no longer offers one of them, its two highest.
pair_versions() {
  local debs=$1 name=$2 old=$3 new=$4 a b
  if a=$(pair_deb "$debs" "$name" "$old") && b=$(pair_deb "$debs" "$name" "$new"); then
    echo "$a $b"
    return
  fi
  mapfile -t offered < <(apt-cache madison "$name" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u |
                         sort -V | tail -n 2)
  if [[ ${#offered[@]} -lt 2 ]]; then
    echo "pair: apt offers ${#offered[@]} version(s) of $name (${offered[*]}), not two: name another library in PAIR_LIBS" >&2
    return 1
  fi
  echo "pair: $name $old or $new is not offered; taking ${offered[0]} and ${offered[1]}" >&2
  if ! a=$(pair_deb "$debs" "$name" "${offered[0]}") || ! b=$(pair_deb "$debs" "$name" "${offered[1]}"); then
    echo "pair: apt-get download $name failed" >&2
    return 1
  fi
  echo "$a $b"
}

# pair_libs DEB TREE: the package's shared objects (and their links) into TREE.
pair_libs() {
  local deb=$1 tree=$2 tmp
  tmp=$(mktemp -d "$tree.deb-XXXXXX")
  dpkg-deb -x "$deb" "$tmp"
  (cd "$tmp" && find . \( -type f -o -type l \) -path './*lib/*' ! -path '*/gconv/*' ! -path '*/share/*' |
     LC_ALL=C sort | tar -cf - --no-recursion -T -) | tar -xf - -C "$tree"
  rm -rf "$tmp"
}

# pair_make DIR IMAGE_MIB BASE_MIB: DIR/v1.img, v2.img and v1-other.img.
pair_make() {
  local dir=$1 image_mib=$2 base_mib=$3 debs libs="" old=() new=() entry pin pair
  debs=$(dirname "$dir")/debs
  mkdir -p "$dir" "$debs"
  # shellcheck source=tools/fs_image.sh
  source "$top/tools/fs_image.sh"
  for entry in $PAIR_LIBS; do
    pin=${entry#*=}
    pair=$(pair_versions "$debs" "${entry%%=*}" "${pin%%:*}" "${pin#*:}") || return 1
    old+=("${pair% *}") new+=("${pair#* }")
    libs+="$(basename "${pair% *}") -> $(basename "${pair#* }")"$'\n'
  done
  local stamp="image ${image_mib} MiB, this machine's files ${base_mib} MiB; libraries:"$'\n'"$libs"
  if [[ -s $dir/v1.img && -s $dir/v2.img && -s $dir/v1-other.img && -f $dir/pair.txt ]] &&
     [[ $(sed -n '1,/^files:/p' "$dir/pair.txt" | sed '$d') == "${stamp%$'\n'}" ]]; then
    return 0
  fi
  echo "making the pair in $dir: ${image_mib} MiB ext4, ${base_mib} MiB of this machine's files and 5 libraries ..."
  rm -f "$dir"/*.img "$dir/pair.txt"
  # This machine's copies of the libraries stay out of the tree: the
  # releases hold Debian's, and only theirs.
  local deb
  for deb in "${old[@]}" "${new[@]}"; do
    dpkg-deb -c "$deb" | awk '{print substr($6, 2)}'
  done | sed -e 'p' -e 's,^/lib/,/usr/lib/,' | LC_ALL=C sort -u >"$dir/exclude"
  fs_copy_files "$dir/base" "$base_mib" "$dir/exclude"
  rm -f "$dir/exclude"
  local v
  for v in 1 2; do
    rm -rf "$dir/tree$v"
    cp -a "$dir/base" "$dir/tree$v"
    if [[ $v == 1 ]]; then set -- "${old[@]}"; else set -- "${new[@]}"; fi
    for deb in "$@"; do pair_libs "$deb" "$dir/tree$v"; done
    fs_make_ext4 "$dir/tree$v" "$dir/v$v.img" "$image_mib" || return 1
  done
  # Another build of v1: the files copied anew (every change time new),
  # mke2fs as it comes.
  cp -r --preserve=mode,ownership,timestamps,links "$dir/tree1" "$dir/tree1-other"
  fs_make_ext4 "$dir/tree1-other" "$dir/v1-other.img" "$image_mib" --unpinned || return 1
  # What the libraries add to each tree: the paths that are not in the base.
  local summary=""
  for v in 1 2; do
    summary+=$(comm -13 <(cd "$dir/base" && find . ! -type d | LC_ALL=C sort) \
                        <(cd "$dir/tree$v" && find . ! -type d | LC_ALL=C sort) |
               (cd "$dir/tree$v" && xargs -d '\n' stat -c %s) |
               awk -v v="$v" '{n++; s += $1} END {printf "v%s: %d files, %d bytes of libraries; ", v, n, s}')
  done
  {
    printf '%s\n' "${stamp%$'\n'}"
    echo "files: ${summary}the tree: $(du -sb --apparent-size "$dir/tree2" | cut -f1) bytes in $(find "$dir/tree2" ! -type d | wc -l) files"
  } >"$dir/pair.txt"
  rm -rf "$dir/base" "$dir/tree1" "$dir/tree2" "$dir/tree1-other"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  top=$(cd "$(dirname "$0")/.." && pwd)
  image_mib=${1:-400} base_mib=${2:-250}
  dir=${3:-$top/build/bench-pair/$image_mib}
  pair_make "$dir" "$image_mib" "$base_mib"
  cat "$dir/pair.txt"
  ls -l "$dir"/*.img
fi
