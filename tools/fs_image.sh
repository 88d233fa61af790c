#!/usr/bin/env bash
# A file system image of ordinary files, as a reader's file system module
# is: an ext4 image made with mke2fs -d from a folder of copies of this
# machine's documentation and libraries, so that what compression and the
# updater do with it means something.
#
#   bash tools/fs_image.sh IMAGE IMAGE_MIB FILES_MIB [FOLDER]
#   bash tools/fs_image.sh --tree FOLDER IMAGE IMAGE_MIB [--unpinned]
#
# The files (about FILES_MIB MiB of them, from /usr/share/doc, /usr/share
# and /usr/lib, in name order) are copied into FOLDER (IMAGE.files by
# default), which is made anew; IMAGE becomes an ext4 image of IMAGE_MIB MiB
# holding them, owned by root.  --tree makes IMAGE of a folder as it stands.
# Needs mke2fs and debugfs (Debian: e2fsprogs).
#
# The image is built as a maker who ships small updates builds one: 4 KiB
# blocks (under 512 MiB mke2fs takes 1 KiB blocks, and a changed file then
# lines up with nothing the device holds), a fixed UUID and directory hash
# seed, the image's own times fixed (E2FSPROGS_FAKE_TIME), and, since
# mke2fs -d copies every inode's access and change times, which a copy of
# the same files never keeps, those set to the same fixed time afterwards
# (with the folders' modification times).  The same files then make the same
# image byte for byte.  --unpinned builds as mke2fs does by default, with
# 4 KiB blocks: a random UUID and seed, this moment's times, the copy's
# own: another build of the same tree.
#
# Sourced, it defines fs_copy_files and fs_make_ext4 and runs nothing.

FS_IMAGE_TIME=1767225600                          # 2026-01-01 00:00:00 UTC
FS_IMAGE_UUID=6e2f7c1a-4b1d-4c8e-9a57-3d0f2b8e1c40
FS_IMAGE_HASH_SEED=b9a1d3e5-0c2f-4e6a-8b7d-5f1e9c3a2d04

# fs_copy_files FOLDER FILES_MIB [EXCLUDE]: regular files below 8 MiB each,
# in name order, up to FILES_MIB MiB, copied into FOLDER (made anew) with
# their folders, as a system's tree holds them.  EXCLUDE: a file of paths
# (one a line, as /usr/lib/...) left out.  Names that debugfs could not be
# given (quotes, backslashes, control characters) are left out too.
fs_copy_files() {
  local folder=$1 files_mib=$2 exclude=${3:-/dev/null}
  rm -rf "$folder"
  mkdir -p "$folder"
  find /usr/share/doc /usr/share /usr/lib -xdev -type f -size -8M -readable -printf '%s %p\n' 2>/dev/null |
    LC_ALL=C grep -v '["\\[:cntrl:]]' | LC_ALL=C sort -k2 -u |
    awk -v ex="$exclude" 'FILENAME == ex { skip[$0] = 1; next } !(substr($0, index($0, " ") + 1) in skip)' "$exclude" - |
    awk -v limit=$((files_mib << 20)) '{ total += $1; if (total <= limit) print substr($0, index($0, " ") + 1) }' |
    tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - -C "$folder"
}

# fs_make_ext4 FOLDER IMAGE IMAGE_MIB [--unpinned]: IMAGE, made anew, an
# ext4 file system of IMAGE_MIB MiB holding FOLDER.
fs_make_ext4() {
  local folder=$1 image=$2 image_mib=$3 unpinned=${4:-}
  local mke2fs debugfs
  mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
  debugfs=$(command -v debugfs || echo /sbin/debugfs)
  [[ -x $mke2fs && -x $debugfs ]] || { echo "fs_image: no mke2fs or debugfs (Debian: e2fsprogs)" >&2; return 2; }
  rm -f "$image"
  truncate -s "${image_mib}M" "$image"
  if [[ $unpinned == --unpinned ]]; then
    "$mke2fs" -q -F -b 4096 -t ext4 -d "$folder" -E root_owner=0:0 "$image"
    return
  fi
  E2FSPROGS_FAKE_TIME=$FS_IMAGE_TIME "$mke2fs" -q -F -b 4096 -t ext4 -U "$FS_IMAGE_UUID" \
    -E "hash_seed=$FS_IMAGE_HASH_SEED,root_owner=0:0" -d "$folder" "$image"
  # Every inode of the tree: its access and change time, and a folder's
  # modification time, set to the fixed time.
  (cd "$folder" && find . \( -type d -printf 'd /%P\n' \) -o -printf 'f /%P\n') |
    awk -v t="@$FS_IMAGE_TIME" '{ p = substr($0, 3)
      printf "sif \"%s\" atime %s\nsif \"%s\" ctime %s\n", p, t, p, t
      if ($1 == "d") printf "sif \"%s\" mtime %s\n", p, t }' >"$image.times"
  local rc=0
  E2FSPROGS_FAKE_TIME=$FS_IMAGE_TIME "$debugfs" -w -f "$image.times" "$image" >/dev/null 2>"$image.err" || rc=$?
  # debugfs says nothing by its status: any line beyond its banner is a
  # failure (a name it cannot take: a quote, a line break), and the image
  # goes.
  if [[ $rc -ne 0 ]] || grep -qv '^debugfs [0-9]' "$image.err"; then
    echo "fs_image: debugfs could not fix the times in $image:" >&2
    head -n 5 "$image.err" >&2
    rm -f "$image" "$image.times" "$image.err"
    return 2
  fi
  rm -f "$image.times" "$image.err"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  if [[ ${1:-} == --tree ]]; then
    if [[ $# -lt 4 || $# -gt 5 || ! -d $2 || ! $4 =~ ^[0-9]+$ || ( $# -eq 5 && $5 != --unpinned ) ]]; then
      echo "usage: bash tools/fs_image.sh --tree FOLDER IMAGE IMAGE_MIB [--unpinned]" >&2
      exit 2
    fi
    fs_make_ext4 "$2" "$3" "$4" "${5:-}"
    exit
  fi
  if [[ $# -lt 3 || $# -gt 4 || ! $2 =~ ^[0-9]+$ || ! $3 =~ ^[0-9]+$ || $3 -ge $2 ]]; then
    echo "usage: bash tools/fs_image.sh IMAGE IMAGE_MIB FILES_MIB [FOLDER]  (FILES_MIB below IMAGE_MIB)" >&2
    exit 2
  fi
  fs_copy_files "${4:-$1.files}" "$3"
  fs_make_ext4 "${4:-$1.files}" "$1" "$2"
fi
