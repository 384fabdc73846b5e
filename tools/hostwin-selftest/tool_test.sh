#!/usr/bin/env bash
# Runs hostwin-selftest's commands against fixtures made here.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
out="$("$tool" selftest)"
! grep -q '^fail' <<<"$out"
[[ "$(grep -c '^ok ' <<<"$out")" == 7 ]]
grep -q '"echo":true' <<<"$("$tool" echo '{"a":1}')"
[[ "$("$tool" echo '[1]')" == '{"error":"Invalid JSON"}' ]]
printf '{ CFBundleName = Maps; en = { CFBundleName = Karten; }; }' >"$dir/Info.plist"
[[ "$("$tool" plist "$dir/Info.plist" CFBundleName LSUIElement)" == '{"CFBundleName":"Maps"}' ]]
[[ "$("$tool" plist "$dir/Info.plist" --mode 2 CFBundleName)" == '{"en":{"CFBundleName":"Karten"}}' ]]
[[ "$("$tool" plist "$dir/Info.plist" --mode all)" == '{"CFBundleName":"Maps","en":{"CFBundleName":"Karten"}}' ]]
# A bundle whose .icns holds one 16 px RLE element, red at half alpha.
mkdir -p "$dir/A.app/Contents/Resources"
printf '{ CFBundleIconFile = a; }' >"$dir/A.app/Contents/Info.plist"
python3 - "$dir/A.app/Contents/Resources/a.icns" <<'PY'
import struct, sys
plane = lambda v: bytes([0x80 + 127, v, 0x80 + 123, v])  # runs of 130 and 126 bytes
el = lambda t, b: t + struct.pack('>I', len(b) + 8) + b
body = el(b'is32', plane(255) + plane(0) + plane(0)) + el(b's8mk', bytes([128]) * 256)
open(sys.argv[1], 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
"$tool" icon "$dir/A.app" 32 "$dir/a.png"
[[ "$(head -c 8 "$dir/a.png" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]]
if "$tool" icon "$dir" 32 "$dir/none.png" 2>/dev/null; then exit 1; fi
echo "hostwin-selftest: ok"
