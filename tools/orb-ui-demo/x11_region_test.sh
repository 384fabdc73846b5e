#!/bin/sh
# A scrollable page of labels in a 1000 wide window on a private Xvfb with openbox: a drag
# from the middle of one row to the middle of the row three below, then Ctrl+C, puts the
# first row's tail, the two rows between and the last row's head on the clipboard, joined by
# line breaks; the same drag upwards copies the same text. Usage: x11_region_test.sh DEMO OUTDIR
set -eu
demo=$1
out=$2
mkdir -p "$out"
exec 3>"$out/displayfd"
Xvfb -displayfd 3 -screen 0 1100x500x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
pids="$xvfb"
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
i=0
while [ ! -s "$out/displayfd" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=:$(head -n1 "$out/displayfd")
export DISPLAY
openbox >"$out/openbox.log" 2>&1 &
pids="$pids $!"
LP_NUM_THREADS=2 "$demo" region --x11 20000 >"$out/demo.log" 2>&1 &
pids="$pids $!"
win=$(xdotool search --sync --classname tarnoli | head -n1)
i=0
while ! grep -q "drag from" "$out/demo.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
set -- $(grep "drag from" "$out/demo.log" | head -n1 | sed 's/drag from //; s/ to / /')
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
want="of a scrollable page
Row 3 of a scrollable page
Row 4 of a scrollable page
Row 5 "
drag() {
  xdotool mousemove --window "$win" "$1" "$2" mousedown 1
  xdotool mousemove --window "$win" "$(( ($1 + $3) / 2 ))" "$(( ($2 + $4) / 2 ))"
  sleep 0.1
  xdotool mousemove --window "$win" "$3" "$4"
  sleep 0.1
  xdotool mouseup 1
  sleep 0.2
  xdotool key ctrl+c
  sleep 0.4
  xclip -o -selection clipboard
}
down=$(drag "$1" "$2" "$3" "$4")
up=$(drag "$3" "$4" "$1" "$2")
printf 'down: %s\nup: %s\n' "$down" "$up"
[ "$down" = "$want" ] || { echo "the downward drag copied something else"; cat "$out/demo.log"; exit 1; }
[ "$up" = "$want" ] || { echo "the upward drag copied something else"; cat "$out/demo.log"; exit 1; }
