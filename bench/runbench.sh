#!/bin/bash
# restore -r and verify -r of many catalogs at once, one at a time and
# with -j: the times as qxtool measures them (its summary line), and the
# speed of the SHA-256 that a record of a run (convert --log) costs.
#
#   bash bench/runbench.sh BUILD [FILES] [NODES]
#
# FILES catalogs (10000) of NODES nodes each (200), made with the project's
# own 1.0 writer (mkcatalog) in a scratch folder that is removed after.
set -euo pipefail
build=${1:?usage: runbench.sh BUILD [FILES] [NODES]}
files=${2:-10000}
nodes=${3:-200}
qxtool=$build/qxtool
work=$(mktemp -d "${TMPDIR:-/tmp}/qxrunbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/mkcatalog" "$work/one.QX" "$nodes" 7 >/dev/null
mkdir "$work/d"
for ((i = 0; i < files; i++)); do
    sub=$work/d/$((i / 500))
    [ -d "$sub" ] || mkdir "$sub"
    cp "$work/one.QX" "$sub/c$i.QX"
done
size=$(stat -c %s "$work/one.QX")
echo "runbench: $files catalogs of $nodes nodes ($size bytes each)"

# The seconds of qxtool's own summary line ("... in 1.23 s").
secs() {
    sed -n 's/.* in \([0-9.]*\) s$/\1/p' | tail -1
}
run() {
    local what=$1
    shift
    local s
    s=$("$qxtool" "$@" 2>&1 >/dev/null | secs)
    printf 'runbench: %-28s %8s s\n' "$what" "$s"
}

d=$work/d
run "convert -r -j 8" convert -r -j 8 "$d"
for j in 1 8; do
    run "verify -r -j $j" verify -r -j "$j" "$d"
done
run "restore -r -j 1" restore -r -j 1 "$d"
run "convert -r -j 8" convert -r -j 8 "$d"
run "restore -r -j 8" restore -r -j 8 "$d"
run "convert -r -j 8 --log" convert -r -j 8 --log "$work/run.log" "$d"
run "verify -j 8 --log" verify -j 8 --log "$work/run.log"
run "restore -j 8 --log" restore -j 8 --log "$work/run.log"

# SHA-256 of our own against a big file in the page cache, as info --json
# takes it (with --no-checksum for the rest).
big=$work/big.QX
"$build/mkcatalog" "$big" 2000000 3 >/dev/null
bytes=$(stat -c %s "$big")
"$qxtool" info --json --no-checksum "$big" >/dev/null
t0=$(date +%s.%N)
"$qxtool" info --json --no-checksum "$big" >/dev/null
t1=$(date +%s.%N)
"$qxtool" info --json "$big" >/dev/null
t2=$(date +%s.%N)
awk -v b="$bytes" -v a="$t0" -v m="$t1" -v e="$t2" 'BEGIN {
    d = (e - m) - (m - a)
    printf "runbench: SHA-256 of %d MB: %.3f s more than without, %.0f MB/s\n", b / 1e6, d, b / 1e6 / d
}'
