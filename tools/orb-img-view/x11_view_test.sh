#!/bin/sh
# The viewer in a window on a private Xvfb with openbox: the tool bar's zoom-in button
# zooms by 1.25 about the centre, wheel notches pan up, a drag pans against the pointer
# and zoom-out goes back by 1.25; a screenshot shows the tool bar and the bars.
# Usage: x11_view_test.sh VIEWER OUTDIR
set -eu
here=$(dirname "$0")
viewer=$1
out=$2
mkdir -p "$out"
# A 1600 x 1200 gradient PNG.
python3 - "$out/picture.png" <<'PY'
import struct, sys, zlib
w, h = 1600, 1200
raw = bytearray()
for y in range(h):
    raw.append(0)
    row = bytearray(w * 3)
    for x in range(w):
        row[3 * x] = x * 255 // w
        row[3 * x + 1] = y * 255 // h
        row[3 * x + 2] = 128 if (x // 100 + y // 100) % 2 else 200
    raw += row
def chunk(t, d):
    c = struct.pack(">I", len(d)) + t + d
    return c + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
exec 3>"$out/displayfd"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
pids="$xvfb"
cleanup() { for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
i=0
while [ ! -s "$out/displayfd" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DISPLAY=:$(head -n1 "$out/displayfd")
export DISPLAY
openbox >"$out/openbox.log" 2>&1 &
pids="$pids $!"
"$viewer" "$out/picture.png" --ms 30000 --size 640x480 >"$out/viewer.log" 2>&1 &
pids="$pids $!"
win=$(xdotool search --sync --classname tarnoli | head -n1)
# Waits for the log to have more than N zoom lines; prints the last one's fields.
wait_lines() {
  i=0
  while [ "$(grep -c '^zoom' "$out/viewer.log")" -le "$1" ] && [ $i -lt 200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  grep '^zoom' "$out/viewer.log" | tail -n1
}
i=0
while ! grep -q "^tools" "$out/viewer.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
set -- $(grep "^tools" "$out/viewer.log" | head -n1 | sed 's/^tools //')
zin_x=$1 zin_y=$2 zout_x=$3 zout_y=$4
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
set -- $(wait_lines 0)
fit=$2
n=$(grep -c '^zoom' "$out/viewer.log")
xdotool mousemove --window "$win" "$zin_x" "$zin_y" click 1
set -- $(wait_lines "$n")
zoomed=$2
n=$(grep -c '^zoom' "$out/viewer.log")
before_y=$5
# The first notch after the pointer arrives may only set the smooth-scroll baseline.
xdotool mousemove --window "$win" 300 200 sleep 0.1 click --repeat 2 --delay 100 4
set -- $(wait_lines "$n")
wheel_y=$5
before_x=$4
n=$(grep -c '^zoom' "$out/viewer.log")
xdotool mousemove --window "$win" 300 200 mousedown 1 sleep 0.05 \
  mousemove --window "$win" 310 205 sleep 0.05 mousemove --window "$win" 330 215 sleep 0.05 \
  mousemove --window "$win" 350 230 sleep 0.05 mousemove --window "$win" 360 240 sleep 0.05 \
  mouseup 1
set -- $(wait_lines "$n")
drag_x=$4
sleep 0.3
xwd -root -silent | python3 "$here/../orb-ui-demo/xwd_png.py" "$out/viewer.png"
n=$(grep -c '^zoom' "$out/viewer.log")
xdotool mousemove --window "$win" "$zout_x" "$zout_y" click 1
set -- $(wait_lines "$n")
back=$2
echo "fit $fit zoomed $zoomed wheel pan y $before_y -> $wheel_y drag pan x $before_x -> $drag_x zoomed out $back"
python3 - "$fit" "$zoomed" "$before_y" "$wheel_y" "$before_x" "$drag_x" "$back" <<'PY'
import sys
fit, zoomed, y0, y1, x0, x1, back = map(float, sys.argv[1:])
# Zoom-in and zoom-out by 1.25 (to 4 printed digits); the zoom about the centre leaves the
# pan at its far end, so the wheel up pans up and a drag to the right and down pans back.
ok = abs(zoomed - fit * 1.25) < 2e-4 and y1 < y0 and x1 < x0 and abs(back - fit) < 2e-4
sys.exit(0 if ok else "zoom and pan did not change as expected")
PY
