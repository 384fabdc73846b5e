#!/bin/sh
# The text scene in a window on a private Xvfb with openbox: a double click on the word
# "copy" of a selectable label and Ctrl+C put the word on the clipboard, and the success
# toast is on screen. Usage: x11_copy_test.sh DEMO OUTDIR
set -eu
here=$(dirname "$0")
demo=$1
out=$2
mkdir -p "$out"
exec 3>"$out/displayfd"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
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
LP_NUM_THREADS=2 "$demo" text --png "$out/headless.png" --x11 15000 >"$out/demo.log" 2>&1 &
pids="$pids $!"
win=$(xdotool search --sync --classname tarnoli | head -n1)
i=0
while ! grep -q "word copy at" "$out/demo.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
set -- $(grep "word copy at" "$out/demo.log" | head -n1 | sed 's/.*at //')
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" "$1" "$2" click --repeat 2 --delay 80 1
sleep 0.3
xwd -root -silent | python3 "$here/xwd_png.py" "$out/selected.png"
xdotool key ctrl+c
sleep 0.5
got=$(xclip -o -selection clipboard)
# The success toast's green (0x2e7d32) is on screen.
green=$(xwd -root -silent | python3 "$here/xwd_png.py" "$out/screen.png" 46,125,50)
echo "clipboard: $got; toast pixels: $green"
[ "$got" = "copy" ] || { echo "expected the word on the clipboard"; cat "$out/demo.log"; exit 1; }
[ "$green" -gt 200 ] || { echo "no toast on screen"; exit 1; }
