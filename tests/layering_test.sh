#!/usr/bin/env bash
# The folders' dependency rule of the README, read from the includes: each
# folder may include its own headers and those of the folders named here.
#
#   layering_test.sh TOP
set -uo pipefail
cd "$1"

declare -A allowed=(
  [platform]="platform"
  [display]="display platform"
  [firmware]="firmware platform"
  [fixtures]="fixtures firmware platform"
  [updater]="updater firmware display platform"
  [tools]="tools fixtures updater firmware display platform"
)
failed=0
for folder in "${!allowed[@]}"; do
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$text")
    if ! grep -qw -- "$used" <<<"${allowed[$folder]}"; then
      echo "$file:$line: $folder/ may not include $used/ ($text)"
      failed=1
    fi
  done < <(grep -rnE '^#include "[^/"]+/' "$folder" --include='*.cpp' --include='*.h' --include='*.c')
done
exit "$failed"
