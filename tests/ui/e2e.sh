#!/usr/bin/env bash
# The dialog program in a real X server (Xvfb) under a window manager
# (openbox), driven by the keyboard alone as a person without a mouse would:
# a large catalog is converted and cancelled half way, a small one converted
# and restored from the list of converted catalogs; then a folder of 40
# catalogs is converted all at once, cancelled, and finished. What a screen
# reader is told is read over AT-SPI (tests/ui/atspi.py) on a session bus of
# its own. Screenshots of each step go to OUTDIR.
#   tests/ui/e2e.sh BUILD [OUTDIR] [NODES]
# Each step waits for what a person would wait for: a window shown or gone,
# the focus where it goes, a text said, the files of the folder as they must
# be; never for a fixed time. A wait gives up after QX_E2E_TIMEOUT seconds
# (default 60), which only a fault reaches. Needs Xvfb, openbox, xdotool,
# xprop, xwd, netpbm, dbus and AT-SPI with its Python bindings
# (scripts/install-deps e2e). Ends with 0 when every check held, 1
# otherwise; says each check.
set -uo pipefail
# A session bus of its own, and a runtime folder of its own, where the
# accessibility bus puts its socket (else in ~/.cache, shared with every
# other run of the same user, which would take it over).
if [ -z "${QX_E2E_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "e2e: dbus-run-session is missing (scripts/install-deps e2e)"; exit 1; }
  XDG_RUNTIME_DIR=$(mktemp -d) || exit 1
  export XDG_RUNTIME_DIR
  QX_E2E_BUS=1 dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
  status=$?
  rm -rf "$XDG_RUNTIME_DIR"
  exit $status
fi
build=$(cd "${1:-build}" && pwd)
out=$(mkdir -p "${2:-e2e-out}" && cd "${2:-e2e-out}" && pwd)
nodes=${3:-12000000}
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb openbox xdotool xprop xwininfo xwd xwdtopnm pnmtopng ppmhist /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/install-deps e2e)"; exit 1; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  { echo "e2e: AT-SPI's Python bindings are missing (scripts/install-deps e2e)"; exit 1; }
export QX_E2E_TIMEOUT=${QX_E2E_TIMEOUT:-60}
timeout=$QX_E2E_TIMEOUT
started=$SECONDS

work=$(mktemp -d)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

failed=0
check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
# waituntil COMMAND...: until the command holds, looked at every 50 ms; false
# once the time is up.
waituntil() {
  local end=$((SECONDS + timeout))
  until "$@" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "e2e: waited ${timeout} s in vain for: $*" >&2; return 1; }
    sleep 0.05
  done
}
atspi() { /usr/bin/python3 "$here/atspi.py" "$@"; }

# The X server says its display once it takes clients.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t "$timeout" d <"$work/displayfd" || { echo "e2e: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$d
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wmready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
waituntil wmready || { echo "e2e: openbox did not start"; exit 1; }
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

# A grab of the whole screen (xwd -root) under Xvfb, or Xvnc, shows every
# window mapped over another one black where its client painted, with or
# without the window manager, backing store, Composite or MIT-SHM, until it
# is moved; a VNC viewer of the same Xvnc at the same moment shows it
# painted, as does a grab of the window itself. So the screen is grabbed as
# a person sees it: the root's grab (the frames the window manager drew),
# with each shown window's own grab put where it is, bottom to top.
shot() { # shot NAME [WINDOW]: a PNG of the screen or of one window
  if [ -n "${2:-}" ]; then
    xwd -silent -id "$2" | xwdtopnm 2>/dev/null | pnmtopng >"$out/$1.png" 2>/dev/null
    return
  fi
  local w x y
  xwd -silent -root | xwdtopnm >"$work/screen.pnm" 2>/dev/null || return 1
  for w in $(xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*'); do
    viewable "$w" || continue
    read -r x y < <(xwininfo -id "$w" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }')
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] || continue
    xwd -silent -id "$w" | xwdtopnm >"$work/window.pnm" 2>/dev/null &&
      pnmpaste "$work/window.pnm" "$x" "$y" "$work/screen.pnm" >"$work/screen2.pnm" 2>/dev/null &&
      mv "$work/screen2.pnm" "$work/screen.pnm"
  done
  pnmtopng "$work/screen.pnm" >"$out/$1.png" 2>/dev/null
}
colours() { # colours PNG: how many colours it holds
  pngtopnm "$1" | ppmhist -noheader 2>/dev/null | wc -l
}
painted() { # painted NAME WINDOW: a grab of the window holds a picture, not a blank
  shot "$1" "$2" && [ "$(colours "$out/$1.png")" -gt 8 ]
}
key() { xdotool key --clearmodifiers "$@"; }
title="Quorvantelix 1.0 to 1.2 converter"
othervisible() { # the visible windows named $1 other than the main window
  xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "${main:-none}" | head -1
}
shown() { [ -n "$(othervisible "$1")" ]; }
waitfor() { # waitfor NAME: the id of a window of that name once shown
  waituntil shown "$1" && othervisible "$1"
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
notviewable() { ! viewable "$1"; }
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
alive() { kill -0 "$1" 2>/dev/null; }
dead() { ! alive "$1"; }
closed() { # closed PID: the program ends, with status 0
  waituntil dead "$1" || { kill "$1"; return 1; }
  wait "$1"
}

folder="$work/catalogs"
mkdir -p "$folder/Old disks"
echo "e2e: making a catalog of $nodes nodes"
"$build/mkcatalog" "$folder/BIG.QX" "$nodes" 3 shuffled disk
"$build/mkcatalog" "$folder/SMALL.QX" 300 4
small=$(sha256sum <"$folder/SMALL.QX")
# The folder's entries, their modes, owners, links and sizes, and the
# catalogs' bytes; not the blocks allocated (ext4 adds an extent block to a
# file just written once it goes to disk, a moment later on a busy machine).
sums() { (cd "$folder" && ls -la --time-style=+ . | grep -v '^total' && sha256sum BIG.QX SMALL.QX); }
before=$(sums)
asbefore() { [ "$(sums)" = "$before" ]; }

cd "$folder"
"$build/ui/qx10to12" >"$work/qx10to12.log" 2>&1 &
app=$!
pids+=($app)
main=$(main= waitfor "^$title\$")
check "the main window is there" test -n "$main"
check "its title is its caption alone" \
  test "$(xprop -id "$main" WM_NAME | sed 's/.*= "\(.*\)"/\1/')" = "$title"
check "it has the keyboard's focus" waituntil focused "$main"
check "the focus starts on BIG.QX in the catalog list" atspi focus "$title" "list item" BIG.QX
waituntil painted maindialog "$main"
shot maindialog-screen
# What a screen reader is told, with the focus in the list and then beside it.
check "a screen reader hears every part of the main window" atspi audit "$title"
key Tab
check "Tab goes on to Convert" atspi focus "$title" "push button" Convert
check "with the focus on a button, no list item says it has it" atspi audit "$title"
key alt+f
check "Alt+F goes back to the catalog list" atspi focus "$title" "list item" BIG.QX

# Enter converts BIG.QX; Escape, at once, is the Cancel of its progress
# window.
key Return
note=$(waitfor "Converting BIG.QX")
check "the progress window shows while it converts" test -n "$note"
if [ -n "$note" ]; then
  check "the progress window has the focus" waituntil focused "$note"
  key Escape
  check "the progress window goes" waituntil notviewable "$note"
fi
check "Cancel leaves the folder exactly as it was" waituntil asbefore
asbefore || diff <(echo "$before") <(sums) | sed 's/^/  /'
waituntil focused "$main"

# Again, to look at the progress window: painted, on the screen as a
# person sees it, its bar moving, all of it heard by a screen reader. On a
# slow machine the conversion may end meanwhile: then Escape reaches the
# main dialog, which asks whether to close (kept open), and the catalog is
# put back with qxtool.
key Return
note=$(waitfor "Converting BIG.QX")
if [ -n "$note" ]; then
  echo "e2e: the progress window: $(xwininfo -id "$note" | grep -E 'Depth|Map State' | tr -s ' \n' ' ')"
  check "the progress window is painted (not a blank frame)" waituntil painted progress-window "$note"
  shot progress
  # The screen as a person sees it holds the progress window as painted.
  read -r nx ny nw nh < <(xwininfo -id "$note" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } /Width/ { w = $NF } /Height/ { h = $NF } END { print x, y, w, h }')
  onscreen() { pngtopnm "$out/progress.png" | pnmcut "$nx" "$ny" "$nw" "$nh" | ppmhist -noheader | wc -l; }
  check "the screen shows the progress window painted" test "$(onscreen)" -gt 8
  moved() { shot progress-later "$note" && ! cmp -s "$out/progress-window.png" "$out/progress-later.png"; }
  check "the bar moves" waituntil moved
  check "a screen reader hears every part of the progress window" atspi audit "Converting BIG.QX"
  key Escape
  waituntil notviewable "$note"
fi
ended() { # the conversion over, or the question Escape asked after it
  local q
  q=$(othervisible "^Close\$")
  if [ -n "$q" ]; then
    waituntil focused "$q" && key alt+k && waituntil notviewable "$q"
    return 1
  fi
  focused "$main"
}
# However late the Escape came (the checksums after the walk look at it
# too), it is a Cancel: no error box takes the focus.
check "the second Cancel ends it without an error" waituntil ended
if [ -e "$folder/BIG.BAK" ]; then
  echo "e2e: BIG.QX was converted before the second Escape: put back"
  "$build/qxtool" restore -q "$folder/BIG.QX" >/dev/null
fi
waituntil asbefore
waituntil focused "$main"
shot cancelled

# Down to SMALL.QX and convert it; the status line says what happened.
key alt+f End Return
small12() { "$build/qxtool" info "$folder/SMALL.QX" | grep -q '1\.2' && test -f "$folder/SMALL.BAK"; }
check "SMALL.QX is converted, its backup kept" waituntil small12
check "the status line names it" atspi named "$title" "status bar" ".*SMALL\.QX.*"
shot converted

# The converted catalogs by their access key, and SMALL.QX restored from
# there by Enter; then back to the 1.0 catalogs.
key alt+v
check "Alt+V lists the converted catalogs" atspi items "$title" "Converted catalogs" SMALL.QX
shot converted-list
key alt+f End Return
restored() { [ "$(sha256sum <"$folder/SMALL.QX")" = "$small" ] && [ ! -e "$folder/SMALL.BAK" ]; }
check "SMALL.QX is restored from the list of converted catalogs, its backup gone" waituntil restored
shot restored
key alt+1
check "Alt+1 lists the 1.0 catalogs again" atspi items "$title" "Select file" BIG.QX SMALL.QX

# Into the folder and back by keys, then close with Escape.
key alt+d End Return
check "Enter in the directory list opens Old disks" atspi named "$title" label "Current folder: .*/Old disks"
shot subfolder
key BackSpace
check "Backspace goes back up" atspi named "$title" label "Current folder: $folder"
key Escape
check "Escape closes the program with status 0" closed "$app"

# A folder of 40 catalogs, as a user brings them: all selected with Ctrl+A
# and converted in one go, cancelled half way, then the rest converted, with
# one backup in the way (skipped) and one damaged catalog (not salvaged).
many="$work/many"
mkdir -p "$many"
echo "e2e: making 40 catalogs of ${manynodes:=150000} nodes"
# C08 is large, so that the Cancel, which can only be pressed once the
# progress window shows (a job shows it after half a second), finds the
# batch in the middle of it whatever the machine's speed.
for i in $(seq -w 1 40); do
  n=$manynodes
  [ "$i" = 08 ] && n=$((manynodes * 20))
  "$build/mkcatalog" "$many/C$i.QX" "$n" "$i" shuffled disk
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
converted() { ls "$many" | grep -v C37 | grep -c 'C[0-9]*\.BAK'; }
fewdone() { [ "$(converted)" -ge 4 ]; }
# answer: answers what the batch asks until its summary, and says what it
# was asked: Skip for the backup in the way, No for the salvage, OK for the
# summary.
answer() {
  local w end=$((SECONDS + timeout * 3))
  asked=()
  while [ $SECONDS -lt $end ]; do
    for w in "Old backup in the way" "Damaged catalog" "^$title\$"; do
      id=$(othervisible "$w")
      [ -n "$id" ] || continue
      waituntil focused "$id" || return 1
      case $w in
        Old*) shot "many-backup-question$1" "$id"; key alt+s; asked+=(backup) ;;
        Damaged*) shot "many-salvage$1" "$id"; key Escape; asked+=(salvage) ;;
        *) shot "many-summary$1" "$id"
           if [ -n "$report" ]; then savereport || return 1; else key Return; fi
           asked+=(summary) ;;
      esac
      waituntil notviewable "$id" || return 1
      [[ " ${asked[*]} " == *" summary "* && ( $1 != "" || " ${asked[*]} " == *" salvage "* ) ]] && return 0
      end=$((SECONDS + timeout * 3))
    done
    sleep 0.05
  done
  echo "e2e: no summary; asked: ${asked[*]}" >&2
  return 1
}

# savereport: in the summary, Save report by its key, the path typed into
# the box that asks where, and Enter.
report=""
savereport() {
  local sid
  key alt+r
  sid=$(waitfor "^Save report\$") || return 1
  waituntil focused "$sid" || return 1
  shot many-save-report "$sid"
  key ctrl+a
  xdotool type --clearmodifiers --delay 0 "$report"
  key Return
  waituntil notviewable "$sid"
}
# The record names each catalog of the batch once; what it says was
# converted has the SHA-256 of the file there now and of its backup.
reportok() {
  /usr/bin/python3 - "$report" <<'PY'
import hashlib, json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["qxlog"] == 1 and lines[0]["program"] == "qx10to12", lines[0]
assert "end" in lines[-1], lines[-1]
files = [l for l in lines[1:-1]]
assert len({f["file"] for f in files}) == len(files) > 0
sha = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
for f in files:
    if f["fate"] == "converted":
        assert f["sha256_12"] == sha(f["file"]) and f["sha256_10"] == sha(f["backup"]), f
PY
}

cd "$many"
"$build/ui/qx10to12" >"$work/qx10to12-many.log" 2>&1 &
app=$!
pids+=($app)
main=$(main= waitfor "^$title\$")
waituntil focused "$main"
atspi focus "$title" "list item" C01.QX
key ctrl+a
shot many-selected "$main"
key alt+c
note=$(waitfor "Converting")
check "one progress window for the 40" test -n "$note"
if [ -n "$note" ]; then
  waituntil fewdone # Cancel once a few are done.
  shot many-progress "$note"
  waituntil focused "$note"
  key Escape
  waituntil notviewable "$note"
fi
check "a summary after the Cancel" answer -cancel
check "after the Cancel each catalog is converted or untouched, nothing left over" eachdoneoruntouched
doneafter=$(converted)
echo "e2e: $doneafter of 40 converted before the Cancel took"
check "the Cancel stopped the batch before its end" test "$doneafter" -lt 38

# A damaged catalog the first batch came to before the Cancel is offered
# for salvage after its summary: declined.
mainback() {
  local id
  id=$(othervisible "Damaged catalog")
  if [ -n "$id" ]; then
    waituntil focused "$id" && key Escape && waituntil notviewable "$id"
    return 1
  fi
  focused "$main"
}
waituntil mainback

# The rest: all that is still listed, in one go; its report saved by keys.
report="$work/report.jsonl"
key alt+f ctrl+a alt+c
check "the batch asks about the backup in the way, offers salvage, sums up" answer ""
check "the report saved from the summary by keys is the batch's record" reportok
report=""
echo "e2e: the batch asked: ${asked[*]}"
alldone() {
  local n
  for n in $(seq -w 1 40); do cmp -s "$many/C$n.QX" "$work/expected/C$n.QX" || { echo "  C$n.QX"; return 1; }; done
  cmp -s "$many/C37.BAK" "$work/expected/C37.BAK" && test ! -e "$many/C13.BAK" && test "$(ls "$many" | wc -l)" -eq 79
}
check "38 catalogs converted to the exact bytes; C37 and C13 as they were, nothing else" alldone
waituntil focused "$main"
key Escape
check "Escape closes the program with status 0" closed "$app"

echo "e2e: screenshots in $out; $((SECONDS - started)) s"
exit $failed
