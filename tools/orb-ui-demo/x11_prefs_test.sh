#!/bin/sh
# The preferences page in a dialog on a private Xvfb with openbox: choosing Dark, 125 % and
# 2 workers and switching the tray box off writes the preference files, the window redraws
# dark and zoomed at once (the selects show their values where the zoomed layout put them),
# and a page built anew shows the stored values.
# Usage: x11_prefs_test.sh DEMO OUTDIR
set -eu
here=$(dirname "$0")
demo=$1
out=$2
rm -rf "$out"
mkdir -p "$out/data"
XDG_DATA_HOME="$out/data"
export XDG_DATA_HOME
exec 3>"$out/displayfd"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids="$!"
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
i=0
while [ ! -s "$out/displayfd" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=:$(head -n1 "$out/displayfd")
export DISPLAY
openbox >"$out/openbox.log" 2>&1 &
pids="$pids $!"
LP_NUM_THREADS=2 "$demo" prefs --png "$out/headless.png" --x11 30000 >"$out/demo.log" 2>&1 &
pids="$pids $!"
win=$(xdotool search --sync --classname tarnoli | head -n1)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"

# Waits for a line matching $1 (after $2 earlier matches) and prints its last two words.
wait_at() {
  n=0
  while [ "$(grep -c "$1" "$out/demo.log" || true)" -le "${2:-0}" ] && [ $n -lt 200 ]; do
    sleep 0.05
    n=$((n + 1))
  done
  grep "$1" "$out/demo.log" | tail -n1 | awk '{print $(NF-1), $NF}'
}
click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
pick() {  # pick NAME OPTION: opens the select NAME and clicks its row OPTION
  before=$(grep -c "^$1 option $2 at" "$out/demo.log" || true)
  set -- "$1" "$2" $(wait_at "^$1 at")
  click "$3" "$4"
  set -- "$1" "$2" $(wait_at "^$1 option $2 at" "$before")
  click "$3" "$4"
  sleep 0.4
}
shot() { xwd -root -silent | python3 "$here/xwd_png.py" "$out/$1.png" 255,255,255; }

wait_at "^tray at" >/dev/null
# The page is placed before its first frame reaches the screen: wait until it shows.
light=0
n=0
while [ "$light" -lt 20000 ] && [ $n -lt 50 ]; do light=$(shot before); n=$((n + 1)); sleep 0.1; done
pick theme 2
wait_at "^theme dark" >/dev/null
pick scale 7
wait_at "^view scale 1.250" >/dev/null
wait_at "^tray at" 1 >/dev/null  # the places again, zoomed
pick workers 2
set -- $(wait_at "^tray at")
click "$1" "$2"
wait_at "^rebuilt:" >/dev/null
sleep 0.3
dark=$(shot after)
# The selects' texts where the zoomed layout put them: the left part of each box, inside its
# border, holds the chosen value's ink (a frame drawn at a stale scale leaves it empty).
boxes=$(for n in theme scale workers; do
  grep "^$n box" "$out/demo.log" | tail -n1 |
    awk '{l=$(NF-3); t=$(NF-2); r=$(NF-1); b=$NF;
          printf "%d,%d,%d,%d ", l+4, t+4, l+(r-l)*0.45, b-4}'
done)
# shellcheck disable=SC2086
ink=$(xwd -id "$win" -silent | python3 "$here/xwd_png.py" "$out/zoomed.png" 0,0,0 $boxes |
  tail -n3 | tr '\n' ' ')

ui=$(cat "$out/data/tarnoli/ui_prefs.json")
tray=$(cat "$out/data/tarnoli/tray_prefs.json")
echo "ui: $ui; tray: $tray; white pixels before $light, after $dark; select ink $ink"
python3 - "$ui" "$tray" <<'PY' || { cat "$out/demo.log"; exit 1; }
import json, sys
ui, tray = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert ui == {"1": "\"Dark\"", "0": "1.25", "3": "2"}, ui
assert tray.get("100") == "false", tray
PY
grep -q "^theme dark" "$out/demo.log" || { echo "never drawn dark"; exit 1; }
grep -q "^view scale 1.250" "$out/demo.log" || { echo "never zoomed"; exit 1; }
grep -q "^rebuilt: theme 2 scale 125 workers 2 tray off" "$out/demo.log" ||
  { echo "a new page does not show the stored values"; cat "$out/demo.log"; exit 1; }
[ "$dark" -lt "$((light / 4))" ] || { echo "the window is not dark"; exit 1; }
for n in $ink; do
  [ "$n" -ge 20 ] || { echo "a select is blank where it is laid out (ink $ink; boxes $boxes)"; exit 1; }
done

