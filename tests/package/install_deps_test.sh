#!/usr/bin/env bash
# scripts/install-deps on machines unlike this one, with dpkg-query, apt-get,
# dpkg, sudo, id and lslocks played by small scripts that log their calls:
# not root without sudo, a package whose configuration was broken off, and
# the Windows build's list.
#   install_deps_test.sh SOURCE-DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_deps_test: $*" >&2; exit 1; }

# A machine: FAKE_UID is the user's id, FAKE_STATUS the dpkg state of every
# package but those named in FAKE_HALF (half-configured); sudo only where
# FAKE_SUDO=yes.
bin=$scratch/bin
mkdir "$bin"
log=$scratch/log
for tool in apt-get dpkg lslocks; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$bin/$tool"
done
cat >"$bin/dpkg-query" <<EOS
#!/bin/bash
pkg=\${!#}
if [[ " \$FAKE_HALF " == *" \$pkg "* ]]; then printf half-configured; else printf '%s' "\$FAKE_STATUS"; fi
EOS
printf '#!/bin/sh\n[ "$1" = -u ] && echo "$FAKE_UID" || /usr/bin/id "$@"\n' >"$bin/id"
printf '#!/bin/sh\necho "sudo $*" >>"%s"\nexec "$@"\n' "$log" >"$bin/sudo.real"
chmod +x "$bin"/*
# The tools a script needs, and nothing else of the system's folders: no
# sudo but where the case puts one.
for t in bash sh env cat sed awk tr grep mktemp rm dirname sort printf; do
    p=$(command -v "$t") && ln -sf "$p" "$bin/$t"
done
run() { # CASE-ENV... -- ARGS: the status, stdout+stderr in $scratch/out
    : >"$log"
    local status=0
    env -i PATH="$bin" "$@" >"$scratch/out" 2>&1 || status=$?
    echo $status
}

# Not root, no sudo: what to run as root, and no package manager started.
rm -f "$bin/sudo"
status=$(run FAKE_UID=1000 FAKE_STATUS=not-installed FAKE_HALF= bash "$src/scripts/install-deps" run)
said=$(cat "$scratch/out")
[ "$status" != 0 ] || fail "not root without sudo: status 0: $said"
grep -q "su -c 'apt-get update && apt-get install --no-install-recommends .*cmake" <<<"$said" ||
    fail "not root without sudo: no su -c line with the packages: $said"
! grep -q sudo: <<<"$said" || fail "not root without sudo: $said"
[ ! -s "$log" ] || fail "not root without sudo: called $(cat "$log")"

# Everything installed but one package half-configured: its configuration
# finished, nothing fetched again; as a user with sudo, through sudo.
ln -sf sudo.real "$bin/sudo"
for uid in 0 1000; do
    status=$(run FAKE_UID=$uid FAKE_STATUS=installed FAKE_HALF=cmake bash "$src/scripts/install-deps" run)
    [ "$status" = 0 ] || fail "uid $uid, cmake half-configured: status $status: $(cat "$scratch/out")"
    grep -q '^dpkg --configure -a' "$log" || fail "uid $uid: no dpkg --configure -a: $(cat "$log")"
    ! grep -q '^apt-get' "$log" || fail "uid $uid, cmake half-configured: $(grep apt-get "$log")"
done
grep -q '^sudo env DEBIAN_FRONTEND=noninteractive dpkg --configure -a' "$log" ||
    fail "as a user, dpkg --configure -a not through sudo: $(cat "$log")"
# Everything installed: nothing to do at all.
status=$(run FAKE_UID=0 FAKE_STATUS=installed FAKE_HALF= bash "$src/scripts/install-deps" run)
[ "$status" = 0 ] && [ ! -s "$log" ] || fail "all installed: $status $(cat "$log")"

# The Windows build's list: its cross tools, not the Linux build's Qt or
# test packages.
list=$(bash "$src/scripts/install-deps" --list windows)
for p in g++-mingw-w64-x86-64-posix wine xvfb xdotool cmake libcli11-dev nlohmann-json3-dev; do
    grep -qx "$p" <<<"$list" || fail "--list windows lacks $p: $list"
done
for p in qt6-base-dev qt6-l10n-tools libgtest-dev zsh fish; do
    ! grep -qx "$p" <<<"$list" || fail "--list windows names $p"
done
echo "install_deps_test: no sudo said, half-configured finished, the Windows list its own"
