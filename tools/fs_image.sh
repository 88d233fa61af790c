#!/usr/bin/env bash
# A file system image of ordinary files, as a reader's file system module
# is: an ext4 image made with mke2fs -d from a folder of copies of this
# machine's documentation and libraries, so that what compression and the
# updater do with it means something.
#
#   bash tools/fs_image.sh IMAGE IMAGE_MIB FILES_MIB [FOLDER]
#
# The files (about FILES_MIB MiB of them, from /usr/share/doc, /usr/share
# and /usr/lib, in name order) are copied into FOLDER (IMAGE.files by
# default), which is made anew; IMAGE becomes an ext4 image of IMAGE_MIB MiB holding them, owned by
# root.  Needs mke2fs (Debian: e2fsprogs).
set -euo pipefail
if [[ $# -lt 3 || $# -gt 4 || ! $2 =~ ^[0-9]+$ || ! $3 =~ ^[0-9]+$ || $3 -ge $2 ]]; then
  echo "usage: bash tools/fs_image.sh IMAGE IMAGE_MIB FILES_MIB [FOLDER]  (FILES_MIB below IMAGE_MIB)" >&2
  exit 2
fi
image=$1 image_mib=$2 files_mib=$3
mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
[[ -x $mke2fs ]] || { echo "fs_image: no mke2fs (Debian: e2fsprogs)" >&2; exit 2; }
folder=${4:-$image.files}
rm -rf "$folder" "$image"
mkdir -p "$folder"
# Regular files below 8 MiB each, in name order, up to the size asked for;
# tar keeps their folders, so the image holds a tree as a system's does.
list=$folder.list
find /usr/share/doc /usr/share /usr/lib -xdev -type f -size -8M -readable -printf '%s %p\n' \
  2>/dev/null >"$list" || true
LC_ALL=C sort -k2 -u "$list" |
  awk -v limit=$((files_mib << 20)) '{ total += $1; if (total <= limit) print substr($0, index($0, " ") + 1) }' |
  tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - -C "$folder"
rm -f "$list"
truncate -s "${image_mib}M" "$image"
"$mke2fs" -q -F -t ext4 -d "$folder" -E root_owner=0:0 "$image"
