#!/usr/bin/env bash
# The dialog program in a real X server (Xvfb) under a window manager
# (openbox), driven by the keyboard alone as a person without a mouse would:
# a large catalog is converted and cancelled half way, a small one converted
# and restored from the list of converted catalogs; then a folder of 40
# catalogs is converted all at once, cancelled, and finished. Screenshots of
# each step go to OUTDIR.
#   tests/ui/e2e.sh BUILD [OUTDIR] [NODES]
# Needs Xvfb, openbox, xdotool, xprop, xwd and netpbm (scripts/install-deps).
# Ends with 0 when every check held, 1 otherwise; says each check.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-e2e-out}" && cd "${2:-e2e-out}" && pwd)
nodes=${3:-12000000}
for tool in Xvfb openbox xdotool xprop xwd xwdtopnm pnmtopng; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/install-deps)"; exit 1; }
done

work=$(mktemp -d)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

failed=0
check() { # check TITLE COMMAND...
  local title=$1
  shift
  if "$@"; then echo "ok: $title"; else echo "FAILED: $title"; failed=1; fi
}

# A free display number.
d=90
while [ -e /tmp/.X11-unix/X$d ] || [ -e /tmp/.X$d-lock ]; do d=$((d + 1)); done
export DISPLAY=:$d
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done 2>/dev/null
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$d ] && break; sleep 0.05; done
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

# Whether a window is painted is judged from a grab of that window: in a
# grab of the whole screen under Xvfb, every dialog mapped after the main
# window (the About box as well as the progress window) comes out black,
# with or without the window manager, while a grab of the window itself
# shows what it painted.
shot() { # shot NAME [WINDOW]: a PNG of the screen or of one window
  local what=(-root)
  [ -n "${2:-}" ] && what=(-id "$2")
  xwd -silent "${what[@]}" | xwdtopnm 2>/dev/null | pnmtopng >"$out/$1.png" 2>/dev/null
}
colours() { # colours PNG: how many colours it holds
  pngtopnm "$1" | ppmhist -noheader 2>/dev/null | wc -l
}
key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }

folder="$work/catalogs"
mkdir -p "$folder/Old disks"
echo "e2e: making a catalog of $nodes nodes"
"$build/mkcatalog" "$folder/BIG.QX" "$nodes" 3 shuffled disk
"$build/mkcatalog" "$folder/SMALL.QX" 300 4
small=$(sha256sum <"$folder/SMALL.QX")
sums() { (cd "$folder" && ls -la --time-style=+ . && sha256sum BIG.QX SMALL.QX); }
before=$(sums)

cd "$folder"
"$build/ui/qx10to12" >"$work/qx10to12.log" 2>&1 &
app=$!
pids+=($app)
main=$(xdotool search --sync --onlyvisible --name "Quorvantelix 1.0 to 1.2 converter" | head -1)
sleep 0.5
check "the main window is there" test -n "$main"
check "its title is its caption alone" \
  test "$(xprop -id "$main" WM_NAME | sed 's/.*= "\(.*\)"/\1/')" = "Quorvantelix 1.0 to 1.2 converter"
xdotool windowactivate --sync "$main" 2>/dev/null
sleep 0.3
shot maindialog
# The focus starts in the catalog list, on BIG.QX: Enter converts it.
key Return
sleep 0.4
note=$(xdotool search --onlyvisible --name "Converting BIG.QX" | head -1)
check "the progress window shows while it converts" test -n "$note"
if [ -n "$note" ]; then
  echo "e2e: the progress window: $(xwininfo -id "$note" | grep -E 'Depth|Map State' | tr -s ' \n' ' ')"
  shot progress-window "$note"
  shot progress
  check "the progress window is painted (not a blank frame)" test "$(colours "$out/progress-window.png")" -gt 8
  sleep 0.3
  shot progress-later "$note"
  check "the bar moves" bash -c "! cmp -s '$out/progress-window.png' '$out/progress-later.png'"
  # The main window is alive meanwhile: it is painted anew when shown.
  check "the main window answers meanwhile" xdotool getwindowname "$main" >/dev/null
  key Escape # the Cancel of the progress window, which has the focus
fi
for _ in $(seq 50); do
  [ -z "$(xdotool search --onlyvisible --name "Converting BIG.QX" 2>/dev/null)" ] && break
  sleep 0.1
done
sleep 0.5
shot cancelled
check "Cancel leaves the folder exactly as it was" test "$(sums)" = "$before"

# Down to SMALL.QX and convert it; the status line says what happened.
xdotool windowactivate --sync "$main" 2>/dev/null
key alt+f
key End
key Return
sleep 1.5
shot converted
check "SMALL.QX is converted" bash -c "'$build/qxtool' info '$folder/SMALL.QX' | grep -q '1.2'"
check "its backup is kept" test -f "$folder/SMALL.BAK"

# The converted catalogs by their access key, and SMALL.QX restored from
# there by Enter; then back to the 1.0 catalogs.
key alt+v
key alt+f
key End
shot converted-list
key Return
sleep 1.5
shot restored
check "SMALL.QX is restored from the list of converted catalogs" \
  test "$(sha256sum <"$folder/SMALL.QX")" = "$small"
check "its backup is gone" test ! -e "$folder/SMALL.BAK"
key alt+1

# Into the folder and back by keys, then close with Escape.
key alt+d
key End
key Return
sleep 0.3
shot subfolder
key BackSpace
sleep 0.3
key Escape
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
wait "$app"
check "Escape closes the program with status 0" test $? -eq 0

# A folder of 40 catalogs, as a user brings them: all selected with Ctrl+A
# and converted in one go, cancelled half way, then the rest converted, with
# one backup in the way (skipped) and one damaged catalog (not salvaged).
many="$work/many"
mkdir -p "$many"
echo "e2e: making 40 catalogs of ${manynodes:=150000} nodes"
for i in $(seq -w 1 40); do
  "$build/mkcatalog" "$many/C$i.QX" "$manynodes" "$i" shuffled disk
done
head -c 1000 "$many/C13.QX" >"$many/C13.tmp" && mv "$many/C13.tmp" "$many/C13.QX" # damaged
echo "an older backup" >"$many/C37.BAK"
cp -a "$many" "$work/expected"
"$build/qxtool" convert -q -r "$work/expected" >/dev/null 2>&1
rm -f "$work/expected"/*.BAK
echo "an older backup" >"$work/expected/C37.BAK"
cp "$many/C37.QX" "$many/C13.QX" "$work/expected/"
# Each catalog is either as it was or its exact conversion with its backup,
# and nothing else is in the folder.
eachdoneoruntouched() {
  local f n bad=0
  for f in "$many"/*; do
    n=${f##*/}
    case $n in
      C??.QX) cmp -s "$f" "$work/expected/$n" || cmp -s "$f" "$work/before/$n" || { echo "  $n is neither"; bad=1; } ;;
      C??.BAK) [ "$n" = C37.BAK ] || cmp -s "$f" "$work/before/${n%.BAK}.QX" || { echo "  $n is not its backup"; bad=1; } ;;
      *) echo "  left over: $n"; bad=1 ;;
    esac
  done
  return $bad
}
cp -a "$many" "$work/before"
othervisible() { # the visible windows named $1 other than the main window
  xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "$main" | head -1
}
waitfor() { # waitfor NAME [TENTHS]: the id of a window of that name once shown
  local w
  for _ in $(seq "${2:-100}"); do
    w=$(othervisible "$1")
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

cd "$many"
"$build/ui/qx10to12" >"$work/qx10to12-many.log" 2>&1 &
app=$!
pids+=($app)
main=$(xdotool search --sync --onlyvisible --name "Quorvantelix 1.0 to 1.2 converter" | head -1)
xdotool windowactivate --sync "$main" 2>/dev/null
sleep 0.5
key ctrl+a
shot many-selected "$main"
key alt+c
note=$(waitfor "Converting" 50)
check "one progress window for the 40" test -n "$note"
if [ -n "$note" ]; then
  # Cancel once a few are done.
  for _ in $(seq 200); do [ "$(ls "$many" | grep -c 'C[0-9]*\.BAK')" -ge 4 ] && break; sleep 0.02; done
  shot many-progress "$note"
  key Escape
fi
for _ in $(seq 100); do [ -z "$(othervisible Converting)" ] && break; sleep 0.1; done
box=$(waitfor "Cannot convert" 20)
[ -n "$box" ] && { shot many-backup-question "$box"; key alt+s; } # the backup of C37, if the batch got there
summary=$(waitfor "Quorvantelix 1.0 to 1.2 converter" 50)
check "a summary after the Cancel" test -n "$summary"
[ -n "$summary" ] && { shot many-cancel-summary "$summary"; key Return; }
sleep 0.5
check "after the Cancel each catalog is converted or untouched, nothing left over" eachdoneoruntouched
doneafter=$(cd "$many" && ls C*.BAK | grep -vc C37)
echo "e2e: $doneafter of 40 converted before the Cancel took"
check "the Cancel stopped the batch before its end" test "$doneafter" -lt 38

# The rest: all that is still listed, in one go.
xdotool windowactivate --sync "$main" 2>/dev/null
key alt+f
key ctrl+a
key alt+c
box=$(waitfor "Cannot convert" 300)
check "the existing backup is asked about" test -n "$box"
[ -n "$box" ] && { shot many-backup-question "$box"; key alt+s; }
summary=$(waitfor "Quorvantelix 1.0 to 1.2 converter" 300)
check "one summary at the end" test -n "$summary"
[ -n "$summary" ] && { shot many-summary "$summary"; key Return; }
salv=$(waitfor "Damaged catalog" 30)
check "salvage is offered for the damaged one" test -n "$salv"
[ -n "$salv" ] && { shot many-salvage "$salv"; key Escape; }
sleep 0.5
alldone() {
  local n
  for n in $(seq -w 1 40); do cmp -s "$many/C$n.QX" "$work/expected/C$n.QX" || { echo "  C$n.QX"; return 1; }; done
  cmp -s "$many/C37.BAK" "$work/expected/C37.BAK" && test ! -e "$many/C13.BAK" && test "$(ls "$many" | wc -l)" -eq 79
}
check "38 catalogs converted to the exact bytes; C37 and C13 as they were, nothing else" alldone
xdotool windowactivate --sync "$main" 2>/dev/null
key Escape
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
wait "$app"
check "Escape closes the program with status 0" test $? -eq 0

echo "e2e: screenshots in $out"
exit $failed
