#!/bin/sh
# The list in a window on a private Xvfb with openbox: twenty wheel-down clicks scroll it to
# later rows (the screen differs from the first one), loads come in batches of 128 and no
# build adds more than 256 rows, End reaches the end of what is built.
# Usage: x11_list_test.sh DEMO OUTDIR
set -eu
demo=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
exec 3>"$out/displayfd"
Xvfb -displayfd 3 -screen 0 640x700x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids="$!"
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
i=0
while [ ! -s "$out/displayfd" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=:$(head -n1 "$out/displayfd")
export DISPLAY
openbox >"$out/openbox.log" 2>&1 &
pids="$pids $!"
log="$out/demo.log"
"$demo" --rows 1000 --vary-heights --slow-source 20 --screenshot "$out/screen.png" --x11 30000 \
  >"$log" 2>&1 &
pids="$pids $!"
fail() { echo "$1"; cat "$log"; exit 1; }
# Waits (up to 10 s) for a line of the log matching $1.
wait_for() {
  n=0
  while ! grep -q "$1" "$log" && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
  grep -q "$1" "$log" || fail "never saw: $1"
}
# The number of the last settling logged.
last_settle() { sed -n 's/^settled \([0-9]*\):.*/\1/p' "$log" | tail -n1; }
win=$(xdotool search --sync --classname tarnoli | head -n1)
wait_for "^screenshot 0 "
cp "$out/screen.png" "$out/first.png"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool mousemove --window "$win" 200 300
# Twenty notches; under a slow build the first ones can arrive before the list knows how far
# it can scroll, so a round that moves nothing is tried again (at most five).
scrolled="^settled [1-9][0-9]*: .*top row [1-9]"
r=0
while [ $r -lt 5 ] && ! grep -q "$scrolled" "$log"; do
  i=0
  while [ $i -lt 20 ]; do xdotool click 5; i=$((i + 1)); done
  n=0
  while ! grep -q "$scrolled" "$log" && [ $n -lt 40 ]; do sleep 0.05; n=$((n + 1)); done
  r=$((r + 1))
done
wait_for "$scrolled"
s=$(last_settle)
wait_for "^screenshot $s "
wheel=$(grep "^settled $s:" "$log")
cmp -s "$out/first.png" "$out/screen.png" && fail "the screen did not change: $wheel"
cp "$out/screen.png" "$out/wheel.png"
xdotool key End
wait_for "^settled $((s + 1)): .*at end: yes"
grep -q "^load 128 rows from 0" "$log" || fail "no first load of 128"
grep "^load " "$log" | grep -qv "^load 128 " && fail "a load not of 128"
big=$(sed -n 's/^built \([0-9]*\) rows.*/\1/p' "$log" | sort -n | tail -n1)
[ "${big:-0}" -gt 0 ] && [ "$big" -le 256 ] || fail "largest build: ${big:-none}"
echo "wheel: $wheel; end: $(grep "^settled $((s + 1)):" "$log"); largest build $big"
