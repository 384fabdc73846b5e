#!/bin/sh
# The editors' scene in a window on a private Xvfb with openbox: text typed into the first
# field arrives whole; Ctrl+A and Ctrl+C put it on the clipboard; Ctrl+X then Ctrl+V give it
# back once; a text set on the clipboard by another program pastes in. The keys are sent
# only once the field has the focus. Usage: x11_edit_test.sh DEMO OUTDIR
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
LP_NUM_THREADS=2 "$demo" editors --png "$out/headless.png" --x11 20000 >"$out/demo.log" 2>&1 &
pids="$pids $!"
win=$(timeout 20 xdotool search --sync --classname tarnoli | head -n1)
[ -n "$win" ] || { echo "no window"; cat "$out/demo.log"; exit 1; }
i=0
while ! grep -q "field at" "$out/demo.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
set -- $(grep "field at" "$out/demo.log" | head -n1 | sed 's/.*at //')
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" "$1" "$2" click 1
# The focus has settled once the window holds it and the click went through a frame.
i=0
while [ "$(xdotool getwindowfocus)" != "$win" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
sleep 0.2
# Waits until the demo printed "text: $1" at least $2 times.
wait_text() {
  i=0
  while [ "$(grep -cxF "text: $1" "$out/demo.log")" -lt "$2" ] && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
  done
}
# é and ö are not on the keymap: xdotool binds each to a spare keycode for the keystroke and
# puts the map back after the delay, so a client slower than the delay (a sanitizer build on a
# busy machine) would read the keycode after its binding is gone.
xdotool type --delay 150 "héllo wörld"
wait_text "héllo wörld" 1
xdotool key ctrl+a ctrl+c
sleep 0.3
got=$(xclip -o -selection clipboard)
echo "typed and copied: $got"
[ "$got" = "héllo wörld" ] || { echo "expected the typed text on the clipboard"; cat "$out/demo.log"; exit 1; }
xdotool key ctrl+x
wait_text "" 1
xdotool key ctrl+v
wait_text "héllo wörld" 2
back=$(grep -cxF "text: héllo wörld" "$out/demo.log")
[ "$back" -eq 2 ] || { echo "expected the text back once, saw it $back times"; cat "$out/demo.log"; exit 1; }
# Another program's text pastes in after it, line break and all.
printf 'one\ntwo' | xclip -i -selection clipboard
xdotool key ctrl+v
i=0
while ! grep -q "text: héllo wörldone" "$out/demo.log" && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
grep -A1 "text: héllo wörldone" "$out/demo.log" | tail -n1 | grep -qx "two" ||
  { echo "expected the pasted line break kept"; cat "$out/demo.log"; exit 1; }
xwd -root -silent | python3 "$here/xwd_png.py" "$out/screen.png"
echo "cut and pasted back once; pasted a line break"
