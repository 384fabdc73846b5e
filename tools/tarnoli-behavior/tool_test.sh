#!/usr/bin/env bash
# Sets and reads settings with tarnoli-behavior in a data directory of its own, checks a
# layout document and hotkey texts, and a broken file left as it was.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
export XDG_DATA_HOME="$dir"
out="$("$tool" dump)"
grep -qx '7 app_icon_size: 128' <<<"$out"
grep -qx '0 auto_close_secs: off' <<<"$out"
"$tool" set 0 +64
"$tool" set 2 Alt+F5
"$tool" set 12 kept
[[ "$("$tool" get 0)" == "+64" ]]
[[ "$("$tool" get 12)" == "kept" ]]
[[ "$("$tool" get 3)" == "(unset)" ]]
grep -qx '0 auto_close_secs: 64' <<<"$("$tool" dump)"
grep -qx '2 hotkey: "Alt+F5"' <<<"$("$tool" dump)"
if "$tool" get 256 2>/dev/null; then exit 1; fi
printf '{"order":[{"App":["a.desktop","/a"]},{"Folder":{"id":2,"name":"F","apps":[]}}]}' >"$dir/l.json"
[[ "$("$tool" layout-check "$dir/l.json" | head -1)" == "2 cell(s)" ]]
printf '{"order":[{"Group":1}]}' >"$dir/bad.json"
if "$tool" layout-check "$dir/bad.json" >"$dir/why"; then exit 1; fi
grep -q 'unknown variant `Group`' "$dir/why"
[[ "$("$tool" hotkey 'Cmd + Space' | head -1)" == "binding: Command + Space" ]]
[[ "$("$tool" hotkey 'Shift+KeyA' | tail -1)" == "global hotkey: refused" ]]
[[ "$("$tool" hotkey 'Alt+A' | head -1)" == "binding: none" ]]
printf '{"0":5}' >"$dir/tarnoli/behavior.json"
grep -qx '0 auto_close_secs: off' <<<"$("$tool" dump 2>/dev/null)"
if "$tool" set 0 3 2>/dev/null; then exit 1; fi
[[ "$(cat "$dir/tarnoli/behavior.json")" == '{"0":5}' ]]
echo "tarnoli-behavior: ok"
