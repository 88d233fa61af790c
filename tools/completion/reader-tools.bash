# Bash completion of pkgtool and devsim: their commands, each command's
# options, the module names pkgtool takes (create's NAME=FILE@VERSION,
# extract's MODULE, --compress=MODULE,...), devsim board's eMMC sizes, and
# file names wherever a command takes a path.  One file for both tools,
# installed under each name, as bash-completion looks a command's up.
# The options are those of each command's usage line (`pkgtool COMMAND
# --help`); the test completion_test.sh holds the two together.

_reader_modules="boot hard oem rckn rcfs kn logo fs"

# Readline splits NAME=VALUE at the '=' (COMP_WORDBREAKS); the tools take it
# as one word.  Sets _reader_words to the words after the tool's name up to
# the cursor, joined again, and _reader_keep to the start of the last one
# that readline does not replace (NAME= when it split there).
_reader_split() {
    local i w
    _reader_words=()
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((${#_reader_words[@]} > 1)) && [[ $w == = || ${COMP_WORDS[i - 1]} == = ]]; then
            _reader_words[-1]+=$w
        else
            _reader_words+=("$w")
        fi
    done
    w=${COMP_WORDS[COMP_CWORD]}
    [[ $w == = ]] && w=
    local cur=${_reader_words[-1]}
    _reader_keep=${cur:0:${#cur}-${#w}}
}

# COMPREPLY: the words of $1 that start with $2, less _reader_keep.
_reader_offer() {
    local word
    COMPREPLY=()
    for word in $1; do
        [[ $word == "$2"* ]] && COMPREPLY+=("${word#"$_reader_keep"}")
    done
}

# COMPREPLY: $2 and a file name that starts with $3 ($1: -f files, -d
# folders), less _reader_keep.
_reader_files() {
    local name
    COMPREPLY=()
    while IFS= read -r name; do
        name=$2$name
        COMPREPLY+=("${name#"$_reader_keep"}")
    done < <(compgen "$1" -- "$3")
    compopt -o filenames 2>/dev/null
}

# The value of option $1 that starts with $2; $3: what stands before it in
# the word ("--sign=" for --sign=KEY).
_reader_value() {
    case $1 in
        --compress)
            # A comma-separated list: complete its last module.
            local done=${2%"${2##*,}"} m list=
            for m in $_reader_modules; do list+=" --compress=$done$m"; done
            _reader_offer "$list" "--compress=$2"
            compopt -o nospace 2>/dev/null ;;
        --card-size) _reader_offer "${3}1G ${3}2G ${3}4G" "$3$2" ;;
        --pieces) _reader_files -d "$3" "$2" ;;
        --rollback-index | --level | --piece-size | --slot | --blocks | --panel | --card-speed) COMPREPLY=() ;;
        *) _reader_files -f "$3" "$2" ;;
    esac
}

# Completes the word at the cursor for tool $1, whose commands are $2:
# a command, an option of it (_TOOL_options sets $flags and $valued, the
# options without and with a value), an option's value, or a positional,
# which function $3 completes given the command, the positional's number
# and the word.
_reader_complete() {
    local tool=$1 commands=$2 positional=$3
    _reader_split
    local cur=${_reader_words[-1]} n=${#_reader_words[@]}
    if ((n == 1)); then
        _reader_offer "$commands --help --version" "$cur"
        return
    fi
    local command=${_reader_words[0]} flags= valued=
    "_${tool}_options" "$command" || return

    # The positionals before the cursor, and whether it stands at a value.
    local i word count=0 options=1
    for ((i = 1; i < n - 1; i++)); do
        word=${_reader_words[i]}
        if ((options)) && [[ $word == -- ]]; then
            options=0
        elif ((options)) && [[ $word == -?* ]]; then
            [[ $word != *=* && " $valued " == *" $word "* ]] && ((i == n - 2)) &&
                { _reader_value "$word" "$cur" ""; return; }
            [[ $word != *=* && " $valued " == *" $word "* ]] && i=$((i + 1))
        else
            count=$((count + 1))
        fi
    done
    if ((options)) && [[ $cur == --*=* ]]; then
        _reader_value "${cur%%=*}" "${cur#*=}" "${cur%%=*}="
    elif ((options)) && [[ $cur == -* ]]; then
        _reader_offer "$flags $valued --help" "$cur"
    else
        "$positional" "$command" $((count + 1)) "$cur"
    fi
}

_pkgtool_options() {
    case $1 in
        create) flags="--compress --thin" valued="--sign --rollback-index --revoke --card-file --level --piece-size --base" ;;
        info | verify) flags="--json" valued="--pub" ;;
        plan) flags="--factory --json" ;;
        sign) valued="--key --slot" ;;
        attach) valued="--pub --sig --slot" ;;
        extract | keygen | tbs) ;;
        *) return 1 ;;
    esac
}

# create OUT MODULE=FILE[@VERSION] ..., each module once; extract PKG MODULE OUT.
_pkgtool_positional() {
    local m given=" ${_reader_words[*]} " list=
    if [[ $1 == create ]] && (($2 > 1)); then
        if [[ $3 == *=* ]]; then
            _reader_files -f "${3%%=*}=" "${3#*=}"
            return
        fi
        for m in $_reader_modules; do
            [[ $given == *" $m="* ]] || list+=" $m="
        done
        _reader_offer "$list" "$3"
        compopt -o nospace 2>/dev/null
    elif [[ $1 == extract ]] && (($2 == 2)); then
        _reader_offer "$_reader_modules" "$3"
    else
        _reader_files -f "" "$3"
    fi
}

_pkgtool() {
    _reader_complete pkgtool "create info extract plan keygen sign tbs attach verify" _pkgtool_positional
}

_devsim_options() {
    case $1 in
        init) valued="--blocks --panel --trust --battery" ;;
        run) flags="--factory --verbose" valued="--updater" ;;
        show) ;;
        shot) flags="--memory" ;;
        board)
            flags="--factory --keep --verbose"
            valued="--card-size --emmc --trust --swap --updater --pieces --card-speed" ;;
        *) return 1 ;;
    esac
}

# Every positional of devsim is a folder or a file.
_devsim_positional() {
    _reader_files -f "" "$3"
}

_devsim() {
    _reader_complete devsim "init run show shot board" _devsim_positional
}

complete -F _pkgtool pkgtool
complete -F _devsim devsim
