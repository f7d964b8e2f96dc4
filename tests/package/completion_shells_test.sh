#!/usr/bin/env bash
# qxtool's zsh and fish completion: commands, options, their arguments, and
# names of catalogs and folders, as an interactive shell offers them.
#   completion_shells_test.sh zsh|fish COMPLETION-DIR
set -euo pipefail
shell=$1
dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch A.QX b.qx c.Qx notes.txt new.qx
mkdir sub
touch sub/D.QX sub/e.txt

# The words offered for a line, each without a folder's trailing slash or
# the folders before it, sorted, one line.
offered() {
    case $shell in
    zsh) zsh -f "$here/zcomplete.zsh" "$dir" "$1" ;;
    fish) fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/qxtool.fish" "$1" | cut -f1 ;;
    esac | sed 's|/$||; s|.*/||' | sort -u | tr '\n' ' '
}

failed=0
while IFS='|' read -r line want; do
    [ -n "$line" ] || continue
    got=$(offered "$line")
    if [ "$got" != "$want " ]; then
        echo "completion_shells_test: $shell: '$line' gave '$got', not '$want'" >&2
        failed=1
    fi
done <<'CASES'
qxtool |convert dump info restore verify
qxtool re|restore
qxtool -|--help --version -h
qxtool convert --dr|--dry-run
qxtool verify --a|--against-backup
qxtool convert |A.QX b.qx c.Qx new.qx sub
qxtool verify --against-backup |A.QX b.qx c.Qx new.qx sub
qxtool info sub/|D.QX
qxtool convert -j |1 2 4 8
qxtool convert -o |A.QX b.qx c.Qx new.qx notes.txt sub
qxtool convert -o new.qx -|--dry-run --help --jobs --json --log --progress --replace-backup --salvage --verbose -h -j -n -v
qxtool convert -r -|--dry-run --help --jobs --json --log --progress --replace-backup --salvage --verbose -h -j -n -v
qxtool restore -|--dry-run --force --help --jobs --log --progress --recursive --verbose -h -j -n -r -v
qxtool restore --log |A.QX b.qx c.Qx new.qx notes.txt sub
qxtool verify --progress |json
qxtool dump -|--help --json -h
CASES
[ $failed = 0 ] || exit 1
echo "completion_shells_test: $shell: ok"
