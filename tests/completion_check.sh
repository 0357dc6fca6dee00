#!/bin/sh
# The bash completion ($1) in a scratch folder: each case is the words of a
# command line, the last one being completed, and what bash offers for it
# (sorted). Exits 77 (a skip) without bash.
command -v bash > /dev/null || { echo "bash is missing"; exit 77; }
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/sub"
touch "$scratch/a.swf" "$scratch/B.SWF" "$scratch/c.txt" "$scratch/a.swf.bak"
cd "$scratch" || exit 1
offers=$(bash -c '
    source "$1" || exit 1
    offer() {
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
        _stagefit
        printf "%s|" "$*"; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "; echo
    }
    offer stagefit ""
    offer stagefit --ou
    offer stagefit --re
    offer stagefit -q --f
    offer stagefit -- -
    offer stagefit -o c
    offer stagefit --output = ""
    offer stagefit --files-from = s
    offer stagefit --output-dir-flat = ""
    offer stagefit --output-dir-mirror ""
    offer stagefit -j ""
' _ "$completion")
expected="stagefit |B.SWF a.swf sub 
stagefit --ou|--output-dir-flat= --output-dir-mirror= --output= 
stagefit --re|--recursive 
stagefit -q --f|--fast --files-from= --follow-symlinks --force 
stagefit -- -| 
stagefit -o c|c.txt 
stagefit --output = |B.SWF a.swf a.swf.bak c.txt sub 
stagefit --files-from = s|sub 
stagefit --output-dir-flat = |sub 
stagefit --output-dir-mirror |sub 
stagefit -j | "
[ "$offers" = "$expected" ] || { printf 'offered:\n%s\nexpected:\n%s\n' "$offers" "$expected"; exit 1; }
