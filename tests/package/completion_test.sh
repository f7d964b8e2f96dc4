#!/usr/bin/env bash
# qxtool's bash completion: commands, options, and names of catalogs.
#   completion_test.sh COMPLETION-FILE
set -euo pipefail
source /usr/share/bash-completion/bash_completion
source "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch A.QX b.qx c.Qx notes.txt
mkdir sub

completes() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _qxtool qxtool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null || true
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [ "$got" != "$want " ]; then
        echo "completion_test: '$*' gave '$got', not '$want'" >&2
        exit 1
    fi
}
completes "convert dump info restore verify" qxtool ""
completes "restore" qxtool re
completes "--help --version" qxtool -
completes "--dry-run" qxtool convert --dr
completes "--against-backup" qxtool verify --a
completes "A.QX b.qx c.Qx sub" qxtool convert ""
completes "A.QX b.qx c.Qx sub" qxtool verify --against-backup ""
completes "1 2 4 8" qxtool convert -j ""
echo "completion_test: ok"
