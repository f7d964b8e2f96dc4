#!/usr/bin/env bash
# A test program once more on an exFAT volume: an image file in the build
# folder, made with mkfs.exfat and mounted through FUSE (exfat-fuse), with
# the tests' scratch folders in it (TMPDIR). There the core takes its way
# without exchange of names, hard links or unnamed files, on timestamps of
# coarse resolution; the tests of what exFAT has not (owners, mode bits,
# links, FIFOs, holes) skip there by themselves (tests/support/fsfeatures.h).
#   exfat_test.sh WORK-DIR TEST-PROGRAM [ARGUMENT]...
# WORK-DIR is this test's own (the image and the mount point in it): a run
# waits for another one of the same folder, and takes away what a killed
# run left there (its mount, its loop device). Exits 77, saying why, where
# FUSE or the exFAT tools are not there or cannot be used; unmounts
# whatever happens.
#
# QX_EXFAT_KNOWN: the tests that the core still fails on exFAT, as a gtest
# filter (NAME:NAME..., patterns allowed), left out here until the core
# mends them and said so in the output. Set it in the environment to try
# them (QX_EXFAT_KNOWN= ctest -R exfat runs every one).
known_default=""
set -euo pipefail
work=${1:?usage: exfat_test.sh WORK-DIR TEST-PROGRAM [ARGUMENT]...}
shift
program=${1:?usage: exfat_test.sh WORK-DIR TEST-PROGRAM [ARGUMENT]...}
shift
known=${QX_EXFAT_KNOWN-$known_default}
skip() { echo "exfat: skipped: $*"; exit 77; }
PATH=$PATH:/usr/sbin:/sbin

[ -e /dev/fuse ] || skip "there is no /dev/fuse on this machine (no FUSE)"
[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is not open to $(id -un) for reading and writing"
command -v mkfs.exfat >/dev/null ||
    skip "mkfs.exfat is not installed (package exfatprogs: bash scripts/install-deps test)"
command -v mount.exfat-fuse >/dev/null ||
    skip "mount.exfat-fuse is not installed (package exfat-fuse: bash scripts/install-deps test)"
root=no
if [ "$(id -u)" = 0 ]; then
    # exfat-fuse run by root mounts a block device only (fuseblk): the
    # image goes through a loop device.
    root=yes
    command -v losetup >/dev/null || skip "losetup is not installed (package mount)"
else
    command -v fusermount >/dev/null || command -v fusermount3 >/dev/null ||
        skip "fusermount is not installed (package fuse or fuse3)"
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
image=$work/image
mnt=$work/mnt
exec 9>"$work/lock"
flock 9

mounted() { findmnt -rn --mountpoint "$mnt" >/dev/null 2>&1; }
unmount() {
    if [ $root = yes ]; then
        umount "$mnt" 2>/dev/null || umount -l "$mnt"
    elif command -v fusermount >/dev/null; then
        fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt"
    else
        fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"
    fi
}
# What a run killed before its cleanup left behind: the mount (its daemon
# may be gone too), the loop device of the image.
tidy() {
    local dev
    if mounted; then unmount || echo "exfat: cannot unmount $mnt" >&2; fi
    if [ $root = yes ] && [ -e "$image" ]; then
        for dev in $(losetup -n -O NAME -j "$image" 2>/dev/null); do
            losetup -d "$dev" || echo "exfat: cannot detach $dev" >&2
        done
    fi
    rm -f "$image"
}
tidy
trap tidy EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

truncate -s 256M "$image"
mkfs.exfat "$image" >"$work/mkfs.log" 2>&1 || {
    cat "$work/mkfs.log" >&2
    echo "exfat: mkfs.exfat failed" >&2
    exit 1
}
mkdir -p "$mnt"
device=$image
if [ $root = yes ]; then
    device=$(losetup --find --show "$image" 2>"$work/losetup.log") ||
        skip "no loop device for the image: $(cat "$work/losetup.log")"
fi
# The lock is this script's alone: neither the daemon nor the tests keep it.
if ! mount.exfat-fuse "$device" "$mnt" >"$work/mount.log" 2>&1 9>&- || ! mounted; then
    said=$(tr '\n' ' ' <"$work/mount.log")
    case $said in
    *user_allow_other*) said="$said(exfat-fuse mounts with allow_other: an ordinary user needs user_allow_other in /etc/fuse.conf)" ;;
    esac
    skip "FUSE cannot be used here: mount.exfat-fuse $device $mnt said: $said"
fi
echo "exfat: $(basename "$program") on an exFAT volume of 256 MiB at $mnt ($(findmnt -rn -o FSTYPE --mountpoint "$mnt") of $device)"

filter=()
if [ -n "$known" ]; then
    echo "exfat: left out, as the core still fails them on exFAT (QX_EXFAT_KNOWN): $known"
    filter=("--gtest_filter=-$known")
fi
status=0
TMPDIR=$mnt "$program" "${filter[@]}" "$@" 9>&- || status=$?
exit $status
