#!/usr/bin/env bash
# orb-fontdb over a private fontconfig configuration: the first run builds and saves the
# table, the second reads it; a query, a match and a fallback.
set -euo pipefail
tool="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/fonts" "$tmp/cache"
for f in dejavu/DejaVuSans.ttf dejavu/DejaVuSans-Bold.ttf wqy/wqy-microhei.ttc noto/NotoColorEmoji.ttf; do
  ln -s "/usr/share/fonts/truetype/$f" "$tmp/fonts/"
done
cat >"$tmp/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$tmp/fonts</dir>
  <cachedir>$tmp/fc-cache</cachedir>
  <alias binding="same"><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
CONF
export FONTCONFIG_FILE="$tmp/fonts.conf" XDG_CACHE_HOME="$tmp/cache" HOME="$tmp"
fail() { printf 'orb-fontdb: %s\n%s\n' "$1" "$2" >&2; exit 1; }
out="$("$tool" dump)"
grep -q "table: built from the installed fonts, saved to $tmp/cache/tarnoli/font-cache.bin" <<<"$out" || fail "first dump did not build" "$out"
grep -q "5 faces, 4 font files, 1 directories" <<<"$out" || fail "face count" "$out"
grep -q "generic: serif=DejaVu Sans sans-serif=DejaVu Sans monospace=DejaVu Sans cursive=Comic Sans MS fantasy=Papyrus" <<<"$out" || fail "generic families" "$out"
out="$("$tool" dump)"
grep -q "table: read from $tmp/cache/tarnoli/font-cache.bin" <<<"$out" || fail "second dump rebuilt" "$out"
grep -q "fonts changed since: no" <<<"$out" || fail "fingerprints" "$out"
out="$("$tool" query "DejaVu Sans" 600 0 5)"
grep -q "DejaVuSans-Bold.ttf #0 \[DejaVu Sans\] weight 700 normal stretch 5" <<<"$out" || fail "query" "$out"
out="$("$tool" match Hani)"
grep -q "language zh-Hans (fontconfig zh-cn)" <<<"$out" || fail "match language" "$out"
grep -q "wqy-microhei.ttc #0" <<<"$out" || fail "match" "$out"
out="$("$tool" fallback "a漢🚀")"
grep -q "WenQuanYi Micro Hei .*bytes 1..4" <<<"$out" || fail "fallback Han" "$out"
grep -q "Noto Color Emoji .*bytes 4..8 glyphs 1 .* colour" <<<"$out" || fail "fallback emoji" "$out"
grep -q "table: read from" <<<"$out" || fail "fallback rebuilt" "$out"
