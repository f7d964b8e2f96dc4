#!/usr/bin/env bash
# The translations are complete and match the sources: every LANG.po has a
# translation of every text the sources mark (as xgettext finds them now),
# none fuzzy, and msgfmt --check passes (the placeholders %1, %2 ... of
# each translation are those of its English); every .ts translates every
# text of the templates and the dialog framework (as lupdate finds them
# now); the desktop entry and the metainfo name and describe the program
# in each language too.
#   translations_test.sh SOURCE-DIR XGETTEXT-ARGS-FILE LUPDATE
set -euo pipefail
src=$1
args=$2
lupdate=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() {
    echo "translations_test: $*" >&2
    fail=1
}

mapfile -t xargs_ <"$args"
(cd "$src" && xgettext "${xargs_[@]}" -o "$work/now.pot")
langs=$(grep -v '^#' "$src/po/LINGUAS")
for lang in $langs; do
    po=$src/po/$lang.po
    stats=$(msgfmt --check --statistics -o /dev/null "$po" 2>&1) || bad "$lang.po: msgfmt --check: $stats"
    case $stats in
    *untranslated* | *fuzzy*) bad "$lang.po is not complete: $stats" ;;
    esac
    msgcmp "$po" "$work/now.pot" 2>"$work/cmp" || bad "$lang.po lacks texts of the sources: $(cat "$work/cmp")"

    ts=$src/translations/qx10to12_$lang.ts
    if [ ! -f "$ts" ]; then
        bad "no $ts beside $lang.po"
        continue
    fi
    cp "$ts" "$work/now.ts"
    "$lupdate" -silent -locations none -no-obsolete "$src/resources/resources.cpp" \
        "$src/platform/dialogs/dialogs_qt.cpp" "$src/platform/dialogs/framework.cpp" -ts "$work/now.ts" \
        >/dev/null 2>&1
    if grep -q 'type="unfinished"' "$work/now.ts"; then
        bad "qx10to12_$lang.ts lacks texts of the sources:"
        grep -B1 'type="unfinished"' "$work/now.ts" | grep '<source>' >&2
    fi

    desktop=$src/resources/org.quorvantelix.qx10to12.desktop
    for key in Name GenericName Comment; do
        grep -q "^$key\[$lang\]=." "$desktop" || bad "the desktop entry has no $key[$lang]"
    done
    metainfo=$src/resources/org.quorvantelix.qx10to12.metainfo.xml
    for tag in name summary; do
        grep -q "<$tag xml:lang=\"$lang\">[^<]" "$metainfo" || bad "the metainfo has no $tag in $lang"
    done
done
[ $fail -eq 0 ] && echo "translations_test: complete for $(echo $langs)"
exit $fail
