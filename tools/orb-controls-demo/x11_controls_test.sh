#!/bin/sh
# The controls in a window on a private Xvfb with openbox: the pointer over the button (the
# screen saved 0, 150 and 300 ms into its hover), a click on the checkbox, a click opening
# the select (saved mid-animation and open), Down/Up/Enter choosing one option, a click
# choosing another. Usage: x11_controls_test.sh DEMO OUTDIR
set -eu
here=$(dirname "$0")
demo=$1
out=$2
rm -rf "$out"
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
"$demo" --screenshot-dir "$out" --ms 30000 >"$out/demo.log" 2>&1 &
pids="$pids $!"
log="$out/demo.log"
# Waits (up to 10 s) for a line of the log matching $1.
wait_for() {
  n=0
  while ! grep -q "$1" "$log" && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
  grep -q "$1" "$log" || { echo "never saw: $1"; cat "$log"; exit 1; }
}
at() { grep "^$1 at" "$log" | tail -n1 | sed 's/.* at //'; }
win=$(xdotool search --sync --classname tarnoli | head -n1)
wait_for "^select at"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 300 300
sleep 0.2
set -- $(at button)
xdotool mousemove --window "$win" "$1" "$2"
wait_for "button hover"
wait_for "screenshot hover_300"
set -- $(at checkbox)
xdotool mousemove --window "$win" "$1" "$2" click 1
wait_for "checkbox checked"
set -- $(at select)
xdotool mousemove --window "$win" "$1" "$2" click 1
wait_for "^select open"
wait_for "screenshot select_open"
xdotool key Down Down Down Up Return
wait_for "select index 1"
wait_for "^select closed"
set -- $(at select)
xdotool mousemove --window "$win" "$1" "$2" click 1
# The rows of this opening: the log lines after the second "option 3".
i=0
while [ "$(grep -c '^option 3 at' "$log")" -lt 2 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ "$(grep -c '^option 3 at' "$log")" -ge 2 ] || { echo "the popup did not open again"; cat "$log"; exit 1; }
set -- $(at "option 3")
xdotool mousemove --window "$win" "$1" "$2" click 1
wait_for "select index 3"
for f in "$out"/*.xwd; do
  python3 "$here/../orb-ui-demo/xwd_png.py" "${f%.xwd}.png" <"$f"
done
ls "$out"/hover_0.png "$out"/hover_150.png "$out"/hover_300.png "$out"/select_open.png >/dev/null
# Mid-animation only when the window renders fast enough for transitions.
if grep -q "^select opening" "$log"; then ls "$out"/select_mid.png >/dev/null; fi
echo "controls driven: $(grep -c . "$log") log lines"
