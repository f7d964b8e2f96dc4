#!/usr/bin/env bash
# make install and make uninstall as the GNU conventions have them: the files
# go to DESTDIR/PREFIX and nowhere else, the desktop's caches are made only
# for an install into the running system, and uninstall takes away all that
# install put there.
#   install_test.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }
# The folders that are this program's alone (its data folder and what is in
# it): no other program puts anything there.
owndirs() { (cd "$1" && find . -type d -path '*/qx10to12*' | sed 's|^\./||' | sort); }

# Where this build puts the zsh completion (Debian's own folder when
# configured for /usr).
zshdir=$(sed -n 's/^QX_ZSH_COMPLETIONDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

# Staged: DESTDIR/PREFIX holds the programs and the rest, and no caches.
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/qx >/dev/null
[ "$(ls "$stage")" = opt ] && [ "$(ls "$stage/opt")" = qx ] || fail "files outside DESTDIR/PREFIX: $(ls "$stage")"
for f in bin/qxtool bin/qx10to12 share/man/man1/qxtool.1.gz share/man/man1/qx10to12.1.gz \
    share/bash-completion/completions/qxtool "$zshdir/_qxtool" \
    share/fish/vendor_completions.d/qxtool.fish share/applications/org.quorvantelix.qx10to12.desktop \
    share/metainfo/org.quorvantelix.qx10to12.metainfo.xml share/mime/packages/qx10to12.xml \
    share/icons/hicolor/256x256/apps/org.quorvantelix.qx10to12.png \
    share/icons/hicolor/scalable/apps/org.quorvantelix.qx10to12.svg \
    share/locale/de/LC_MESSAGES/qx10to12.mo share/qx10to12/translations/qx10to12_de.qm; do
    [ -f "$stage/opt/qx/$f" ] || fail "$f is not installed under DESTDIR/PREFIX"
done
[ "$("$stage/opt/qx/bin/qxtool" --version)" = "qxtool 1.0.0" ] || fail "the installed qxtool does not run"
staged=$(files "$stage/opt/qx")
if grep -E 'mime\.cache|icon-theme\.cache|mimeinfo\.cache' <<<"$staged"; then
    fail "caches made for a staged install"
fi

# Uninstalled from the stage: nothing left, and a file of another's stays.
touch "$stage/opt/qx/bin/other"
DESTDIR=$stage bash "$src/scripts/uninstall" "$build" /opt/qx >/dev/null
[ "$(files "$stage")" = opt/qx/bin/other ] || fail "uninstall left or took: $(files "$stage")"
[ -z "$(owndirs "$stage")" ] || fail "uninstall left the program's own folders: $(owndirs "$stage")"

# Into the running system (no DESTDIR): the file types are known at once.
prefix=$scratch/prefix
env -u DESTDIR cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1
[ -f "$prefix/share/mime/application/x-quorvantelix-catalog-1-0.xml" ] ||
    fail "the MIME database was not made anew"
if command -v update-desktop-database >/dev/null; then
    grep -q 'application/x-quorvantelix-catalog-1-0=org.quorvantelix.qx10to12.desktop' \
        "$prefix/share/applications/mimeinfo.cache" || fail "the desktop entries' cache was not made anew"
fi
env -u DESTDIR bash "$src/scripts/uninstall" "$build" "$prefix" >/dev/null 2>&1
[ -z "$(files "$prefix")" ] || fail "uninstall left: $(files "$prefix")"
[ -z "$(owndirs "$prefix")" ] || fail "uninstall left the program's own folders: $(owndirs "$prefix")"
echo "install_test: ok"
