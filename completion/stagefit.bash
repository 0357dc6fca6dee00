# bash completion for stagefit: its options, the names their values take,
# and movies (*.swf in any case) and folders for names. Installed where
# bash-completion loads it on first use
# (share/bash-completion/completions/stagefit); needs nothing of
# bash-completion itself, so `source` works too.

_stagefit() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # bash splits --name=value at the '=' (COMP_WORDBREAKS): the option is
    # then two words back, and the value is the current word.
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    case $prev in
        -j | --jobs | --max-size | --level | -S | --suffix)
            return 0
            ;;
        --backup)
            # Only as --backup=CONTROL: a word after --backup is a name.
            if [[ $cur != -* && ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
                mapfile -t COMPREPLY < <(compgen -W 'none off simple never existing nil numbered t' -- "$cur")
                return 0
            fi
            ;;
        -o | --output | --files-from)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
            ;;
        --output-dir-mirror | --output-dir-flat)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return 0
            ;;
    esac

    # After --, every word is a name.
    local i options=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && options=0
    done
    if ((options)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -b -c -f -h -j -n -o -p -q -r
            -S -v --backup --backup= --best --check --fast --files-from= --follow-symlinks --force --help
            --jobs= --json --level= --max-size= --no-clobber --no-progress --null --output=
            --output-dir-flat= --output-dir-mirror= --preserve-times --quiet --recursive --skip-existing
            --stdout --suffix= --sync --verbose --version' -- "$cur")
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2> /dev/null
        return 0
    fi

    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[sS][wW][fF]' -- "$cur")
    return 0
}
complete -F _stagefit stagefit
