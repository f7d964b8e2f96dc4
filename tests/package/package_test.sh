#!/usr/bin/env bash
# The Debian package of these sources, built as make package builds it (its
# tests left out: they are this suite), installed into a scratch root and run
# from there; its contents and metadata checked as Debian's tools check them.
#   package_test.sh SOURCE-DIR MKCATALOG
set -euo pipefail
src=$1
mkcatalog=$2
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# Sources without git (unpacked from an archive, or git not installed): a
# build folder at their top is taken, any other folder of theirs refused.
export=$scratch/export
mkdir "$export"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$export" -xf -
said=$(env GIT_CEILING_DIRECTORIES="$scratch" \
    bash "$export/scripts/build-package" "$export/build-pkg" --help 2>&1 || true)
grep -q 'dpkg-buildpackage' <<<"$said" && ! grep -q 'is in the sources' <<<"$said" ||
    fail "without git, build-package refuses the build folder build-pkg: $said"
status=0
said=$(env GIT_CEILING_DIRECTORIES="$scratch" bash "$export/scripts/build-package" "$export/po" 2>&1) ||
    status=$?
[ $status = 2 ] && grep -q 'is in the sources' <<<"$said" ||
    fail "without git, build-package takes a folder of the sources: $said"

DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
    bash "$src/scripts/build-package" "$scratch/pkg" -Pnocheck >"$scratch/build.log" 2>&1 ||
    { tail -50 "$scratch/build.log" >&2; fail "the package build failed"; }
deb=$(ls "$scratch"/pkg/qx10to12_*.deb)
changes=$(ls "$scratch"/pkg/qx10to12_*.changes)
dpkg -x "$deb" "$scratch/root"
root=$scratch/root

# What it holds.
for f in usr/bin/qxtool usr/bin/qx10to12; do
    [ -x "$root/$f" ] || fail "$f is missing or not executable"
done
for f in usr/share/man/man1/qxtool.1.gz usr/share/man/man1/qx10to12.1.gz \
    usr/share/bash-completion/completions/qxtool \
    usr/share/zsh/vendor-completions/_qxtool \
    usr/share/fish/vendor_completions.d/qxtool.fish \
    usr/share/applications/org.quorvantelix.qx10to12.desktop \
    usr/share/metainfo/org.quorvantelix.qx10to12.metainfo.xml \
    usr/share/mime/packages/qx10to12.xml \
    usr/share/icons/hicolor/scalable/apps/org.quorvantelix.qx10to12.svg \
    usr/share/doc/qx10to12/copyright usr/share/doc/qx10to12/changelog.gz; do
    [ -f "$root/$f" ] || fail "$f is missing"
done
for s in 16 24 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${s}x${s}/apps/org.quorvantelix.qx10to12.png
    [ -f "$png" ] || fail "the ${s}-pixel icon is missing"
    # Width and height in the PNG header, big-endian at 16 and 20.
    read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
        awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [ "$w $h" = "$s $s" ] || fail "the ${s}-pixel icon is ${w}x${h}"
done

# The translations of every language: gettext's catalog of the core and
# qxtool, Qt's of the dialogs, and the desktop entry's and the metainfo's
# name and summary.
for lang in $(grep -v '^#' "$src/po/LINGUAS"); do
    [ -f "$root/usr/share/locale/$lang/LC_MESSAGES/qx10to12.mo" ] ||
        fail "the $lang catalog of qxtool is missing"
    grep -q "^Name\[$lang\]=." "$root/usr/share/applications/org.quorvantelix.qx10to12.desktop" ||
        fail "the desktop entry has no name in $lang"
    grep -q "<summary xml:lang=\"$lang\">[^<]" \
        "$root/usr/share/metainfo/org.quorvantelix.qx10to12.metainfo.xml" ||
        fail "the metainfo has no summary in $lang"
done
for ts in "$src"/translations/qx10to12_*.ts; do
    qm=$(basename "$ts" .ts).qm
    [ -f "$root/usr/share/qx10to12/translations/$qm" ] || fail "the dialogs' $qm is missing"
done

# Its dependencies: the Qt 6 libraries it links, and nothing of the tests.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if grep -qiE 'test|gtest|benchmark' <<<"$depends"; then fail "Depends names test libraries: $depends"; fi

# Run from the scratch root.
[ "$("$root/usr/bin/qxtool" --version)" = "qxtool 1.0.0" ] || fail "qxtool --version"
# In German, from the catalog the package holds, for a German user (the
# locale made here, as the tests' own support makes it).
mkdir "$scratch/locale"
localedef -i de_DE -f UTF-8 "$scratch/locale/de_DE.UTF-8" >/dev/null 2>&1 || true
[ -d "$scratch/locale/de_DE.UTF-8" ] || fail "localedef cannot make de_DE.UTF-8 (package locales)"
said=$(LOCPATH=$scratch/locale LC_ALL=de_DE.UTF-8 LANGUAGE= "$root/usr/bin/qxtool" nosuch 2>&1 || true)
grep -q 'unbekannter Befehl' <<<"$said" || fail "the packaged qxtool does not speak German: $said"
"$mkcatalog" "$scratch/A.QX" 2000 5 shuffled disk >/dev/null
cp "$scratch/A.QX" "$scratch/orig"
"$root/usr/bin/qxtool" convert "$scratch/A.QX" || fail "qxtool convert"
cmp -s "$scratch/orig" "$scratch/A.BAK" || fail "the backup is not the old catalog"
"$root/usr/bin/qxtool" verify --against-backup "$scratch/A.QX" >/dev/null ||
    fail "the converted catalog is not the conversion of its backup"

# Debian's checks.
for m in qxtool.1.gz qx10to12.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$root/usr/share/man/man1/$m" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings on $m: $warnings"
done
desktop-file-validate "$root/usr/share/applications/org.quorvantelix.qx10to12.desktop" ||
    fail "desktop-file-validate"
grep -qx 'MimeType=application/x-quorvantelix-catalog-1-0;' \
    "$root/usr/share/applications/org.quorvantelix.qx10to12.desktop" || fail "no MimeType"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.quorvantelix.qx10to12.metainfo.xml" \
    >/dev/null || fail "appstreamcli validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/org.quorvantelix.qx10to12.metainfo.xml" \
    >/dev/null || fail "appstreamcli validate --pedantic"
# No address of a host that does not exist: the pictures come with the
# package instead of from a screenshot host.
metainfo=$root/usr/share/metainfo/org.quorvantelix.qx10to12.metainfo.xml
! grep -q 'https\?://' <(grep -v 'xmlns\|<!--' "$metainfo") || fail "the metainfo names a remote address"
hits=$(cd "$src" && grep -rIl 'example\.org' --exclude-dir=tests --exclude-dir=.git --exclude-dir='build*' . || true)
[ -z "$hits" ] || fail "example.org named in $hits"
for png in "$src"/docs/*.png; do
    [ -f "$root/usr/share/doc/qx10to12/$(basename "$png")" ] || fail "$(basename "$png") not in the documentation"
done
[ -f "$root/usr/share/kio/servicemenus/org.quorvantelix.qx10to12.desktop" ] || fail "no service menu"
# What it needs to open a window, without recommended packages: the display
# plugins.
grep -q 'qt6-qpa-plugins' <<<"$depends" || fail "Depends lacks qt6-qpa-plugins: $depends"
# Started from the scratch root as the file manager's menu starts it, it
# opens its window and converts; without display plugins it says it cannot.
"$mkcatalog" "$scratch/B.QX" 2000 5 shuffled disk >/dev/null
# (exec: $! is then the program itself, which the kill below ends, not a
# shell that would leave it running behind the test.)
(cd "$scratch" && QT_QPA_PLATFORM=offscreen exec "$root/usr/bin/qx10to12" --convert "$scratch/B.QX" >/dev/null 2>&1) &
pid=$!
while [ ! -e "$scratch/B.BAK" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
kill $pid 2>/dev/null || true
wait $pid || true
[ -e "$scratch/B.BAK" ] || fail "the packaged qx10to12 --convert did not convert"
mkdir "$scratch/noplugins"
printf '[Paths]\nPlugins=%s\n' "$scratch/noplugins" >"$root/usr/bin/qt.conf"
status=0
said=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/qx10to12" "$scratch" 2>&1) || status=$?
rm "$root/usr/bin/qt.conf"
[ $status = 1 ] && grep -q 'cannot open a window' <<<"$said" ||
    fail "without display plugins: status $status: $said"
lintian --fail-on error,warning "$changes" >"$scratch/lintian.log" 2>&1 ||
    { grep -v 'root privileges' "$scratch/lintian.log" >&2; fail "lintian reports errors or warnings"; }
echo "package_test: $(basename "$deb") installs and runs"
