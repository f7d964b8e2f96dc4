#!/bin/zsh -f
# The words zsh's completion system offers for a command line, one a line,
# from an interactive zsh on a pseudo-terminal with the completion functions
# of FPATH-DIR first:
#   zcomplete.zsh FPATH-DIR LINE
zmodload zsh/zpty || exit 2
setup=$(mktemp)
trap 'rm -f $setup' EXIT
cat >$setup <<'EOF'
PROMPT= RPROMPT=
fpath=($ZCOMPLETE_FPATH $fpath)
autoload -Uz compinit && compinit -u -D
bindkey '^I' complete-word
zstyle ':completion:*' list-grouped false
zstyle ':completion:*' insert-tab false
__zcmark() { print -r -- '<<<zc>>>' }
compprefuncs=(__zcmark)
comppostfuncs=(__zcmark exit)
# Every match offered goes to the terminal as +WORD before it is added.
compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
        builtin compadd "$@"
        return
    fi
    local -a zchits
    builtin compadd -A zchits "$@"
    (( $#zchits )) && print -rl -- "+"${^zchits}
    builtin compadd "$@"
}
print -r -- '<<<zcready>>>'
EOF
export ZCOMPLETE_FPATH=$1
zpty z zsh -f -i
zpty -w z "source ${(q)setup}"
local line out
integer marks=0 n=0
while (( ++n < 200 )) && zpty -r -t z line; do [[ $line == *'<<<zcready>>>'* && $line != *source* ]] && break; done
zpty -w z "$2"$'\t'
n=0
while (( ++n < 5000 )); do
    zpty -r z line || break
    line=${line//$'\r'/}
    for l in ${(f)line}; do
        if [[ $l == *'<<<zc>>>'* ]]; then
            (( ++marks == 2 )) && break 2
        elif (( marks == 1 )) && [[ $l == +* ]]; then
            print -r -- ${l#+}
        fi
    done
done
zpty -d z
