#!/usr/bin/env bash
# The file manager's menu (resources/org.quorvantelix.qx10to12.servicemenu.desktop),
# read by a parser of its own (desktop-file-validate knows application
# entries only): a KDE service menu for exactly the file types the MIME file
# declares, installed where Dolphin looks, whose every action has a German
# name and runs the installed dialog program with an option it takes.
#   servicemenu_test.sh SOURCE-DIR QX10TO12
set -euo pipefail
src=$1
program=$2
menu=$src/resources/org.quorvantelix.qx10to12.servicemenu.desktop
fail() { echo "servicemenu_test: $*" >&2; exit 1; }
# KEY of GROUP: its value, or nothing.
value() {
    awk -v g="[$1]" -v k="$2" '
        /^\[/ { in_ = ($0 == g); next }
        in_ && index($0, k "=") == 1 { print substr($0, length(k) + 2); exit }' "$menu"
}
[ "$(value 'Desktop Entry' Type)" = Service ] || fail "Type is not Service"
[ "$(value 'Desktop Entry' X-KDE-ServiceTypes)" = KonqPopupMenu/Plugin ] || fail "not a popup menu"
types=$(value 'Desktop Entry' MimeType | tr ';' '\n' | grep . | sort)
declared=$(sed -n 's|.*<mime-type type="\([^"]*\)".*|\1|p' \
    "$src/resources/org.quorvantelix.qx10to12.mime.xml" | sort)
[ -n "$types" ] && [ "$types" = "$declared" ] ||
    fail "MimeType is [$types], the MIME file declares [$declared]"
actions=$(value 'Desktop Entry' Actions | tr ';' '\n' | grep .)
[ "$(wc -l <<<"$actions")" = 2 ] || fail "not two actions: $actions"
help=$("$program" --help)
for a in $actions; do
    [ -n "$(value "Desktop Action $a" Name)" ] || fail "action $a has no name"
    [ -n "$(value "Desktop Action $a" 'Name[de]')" ] || fail "action $a has no German name"
    read -r exe opt files extra <<<"$(value "Desktop Action $a" Exec)"
    [ "$exe" = qx10to12 ] && [ "$files" = %F ] && [ -z "${extra:-}" ] ||
        fail "action $a runs '$exe $opt $files ${extra:-}'"
    grep -qE "^ +$opt( |$)" <<<"$help" || fail "action $a: qx10to12 takes no $opt: $help"
done
grep -q 'kio/servicemenus' "$src/resources/CMakeLists.txt" || fail "not installed where Dolphin looks"
echo "servicemenu_test: $(wc -w <<<"$actions") actions for $(wc -w <<<"$types") file types"
