#!/usr/bin/env bash
# Builds stores with orb-column in both compression settings, then reads them back.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
for i in $(seq 1000 1999); do printf 'k%s\tv%s\n' "$i" "$i"; printf 'k%s\tw%s\n' "$i" "$i"; done >"$dir/pairs.txt"
for c in plain zstd:5; do
  "$tool" build --compress "$c" --block-items 16 "$dir/pairs.txt" "$dir/store" >/dev/null
  [[ "$("$tool" get "$dir/store" k1500)" == $'v1500\nw1500' ]]
  cmp <("$tool" dump "$dir/store") "$dir/pairs.txt"
  if "$tool" get "$dir/store" k9 >/dev/null; then exit 1; fi  # absent key: exit 2
done
printf 'b\tx\na\ty\n' >"$dir/unsorted.txt"
if "$tool" build "$dir/unsorted.txt" "$dir/bad" 2>/dev/null; then exit 1; fi
head -c 40 "$dir/store" >"$dir/cut"
if "$tool" dump "$dir/cut" 2>/dev/null; then exit 1; fi
echo "orb-column: ok"
