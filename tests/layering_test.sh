#!/usr/bin/env bash
# The folders' dependency rule, read from README's codemap ("Where things
# are": one row per folder, the folders it may include in its "depends on"
# column), checked against every include of the code: a file includes the
# headers of its own folder and of the folders its row names, by "..." or
# <...> alike, and names them from the top of the tree.  Every folder of the
# tree has one row, and every row a folder.
#
#   layering_test.sh TOP
set -uo pipefail
cd "$1" || exit 2
failed=0
fail() { echo "$*"; failed=1; }

# The rows of the codemap: "| `folder/` | what | depends on |".
declare -A allowed=()
while IFS= read -r row; do
  IFS='|' read -r _ first _ depends _ <<<"$row"
  folder=$(sed -nE 's/^ *`([^`/]+)\/` *$/\1/p' <<<"$first")
  if [[ -z $folder ]]; then
    fail "README.md: a codemap row names no folder: $row"
    continue
  fi
  [[ -v allowed[$folder] ]] && fail "README.md: $folder/ has two rows in the codemap"
  [[ -d $folder ]] || fail "README.md: the codemap names $folder/, which is not in the tree"
  allowed[$folder]="$folder $(grep -oE '`[^`/ ]+/`' <<<"$depends" | tr -d '`/' | tr '\n' ' ')"
done < <(sed -n '/^## Where things are/,/^## /p' README.md | grep -E '^\| `')
[[ ${#allowed[@]} -gt 0 ]] || { echo "README.md: no codemap under \"## Where things are\""; exit 1; }
for folder in "${!allowed[@]}"; do
  for used in ${allowed[$folder]}; do
    [[ -v allowed[$used] ]] || fail "README.md: $folder/ depends on $used/, which has no row"
  done
done

# Every folder of the tree has a row (in a git checkout: the folders that
# hold tracked files; build folders and the like are not the tree's).
if git rev-parse --show-toplevel >/dev/null 2>&1; then
  while IFS= read -r folder; do
    [[ -v allowed[$folder] ]] || fail "README.md: the codemap has no row for $folder/"
  done < <(git ls-files | sed -n 's|^\([^/]*\)/.*|\1|p' | sort -u)
fi

# Every include of the project's folders.
for folder in "${!allowed[@]}"; do
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^/">]+)\/.*/\1/' <<<"$text")
    if [[ $text =~ \.\./ ]]; then
      fail "$file:$line: includes by a path from its own folder; name it from the top ($text)"
    elif [[ -v allowed[$used] && " ${allowed[$folder]} " != *" $used "* ]]; then
      fail "$file:$line: $folder/ may not include $used/ ($text)"
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]*/' "$folder" \
             --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp')
done
exit "$failed"
