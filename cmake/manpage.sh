#!/usr/bin/env bash
# The manual page of one of our programs, made by help2man from the
# program's own --help and --version, so the page says what the program
# says.
#
#   manpage.sh HELP2MAN PROGRAM OUT.1 DESCRIPTION
#
# DESCRIPTION is the page's NAME line ("pkgtool - DESCRIPTION").  Our help
# texts keep their own style: "usage:" with the other forms under it,
# headings such as "exit status:" and "for example:" in lower case,
# examples after "$ ".  help2man reads GNU's ("Usage:", "  or:",
# "Examples:"), so it runs this script in the program's place, and the
# script hands it the help text with those headings renamed into the
# sections of a manual page: COMMANDS, OPTIONS, ENVIRONMENT, EXIT STATUS,
# EXAMPLES.  Nothing else of the text changes.
set -euo pipefail

if [[ -n ${MANPAGE_PROGRAM:-} ]]; then
    # Run by help2man: "manpage.sh --help" or "manpage.sh --version".
    if [[ $1 != --help ]]; then
        exec "$MANPAGE_PROGRAM" "$@"
    fi
    "$MANPAGE_PROGRAM" --help | sed -e '1,/^$/{s/^usage: /Usage: /;s/^       \([^ ]\)/   or: \1/;}' \
        -e 's/^commands:$/*Commands*/' -e 's/^options:$/Options:/' \
        -e 's/^environment:$/Environment:/' -e 's/^exit status:$/*Exit status*/' \
        -e 's/^for example:$/Examples:/'
    exit
fi

if [[ $# -ne 4 ]]; then
    echo "usage: manpage.sh HELP2MAN PROGRAM OUT.1 DESCRIPTION" >&2
    exit 2
fi
help2man=$1 program=$2 out=$3 description=$4
# The page's date is the build's unless SOURCE_DATE_EPOCH fixes it (help2man
# reads it), as for a reproducible package.
# help2man runs its program through the shell: the script's path is quoted.
MANPAGE_PROGRAM=$program "$help2man" --no-info --section=1 \
    --name="$description" --output="$out.tmp" "bash '$0'"
mv "$out.tmp" "$out"
