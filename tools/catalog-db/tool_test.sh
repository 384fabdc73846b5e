#!/usr/bin/env bash
# Adds icon rows and folders to a fresh database file with catalog-db, dumps them, then adds
# a damaged icon row and dumps again.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
db="$dir/app.db"
mkdir -p "$dir/apps" "$dir/flat"
"$tool" "$db" add-icon /opt/A.app 5 4x3
"$tool" "$db" add-icon /opt/B.app 281474976710656
"$tool" "$db" add-dir "$dir/apps"
"$tool" "$db" add-dir "$dir/flat" --flat --no-bookmark
out="$("$tool" "$db" dump)"
grep -Eq '^icon 0 /opt/A\.app mtime=5 webp=[0-9]+ 4x3$' <<<"$out"
grep -q '^icon 1 /opt/B.app mtime=281474976710656 webp=0 -$' <<<"$out"
grep -q '^dirs 2$' <<<"$out"
grep -Eq "^dir $dir/apps recursive=true show_latest=true bookmark=[1-9][0-9]*\$" <<<"$out"
grep -q "^dir $dir/flat recursive=false show_latest=true bookmark=0\$" <<<"$out"
[[ "$(wc -l <<<"$out")" -eq 5 ]]
# A damaged row (a sequence, not a map) is named on its line; the other rows still show.
"$tool" "$db" add-raw-icon 506f740080
if out="$("$tool" "$db" dump)"; then exit 1; fi
grep -q '^icon 2 error: expected map, got sequence$' <<<"$out"
grep -q '^icon 1 /opt/B.app ' <<<"$out"
grep -q '^dirs 2$' <<<"$out"
# A folder that does not exist has no token to make.
if "$tool" "$db" add-dir "$dir/none" 2>/dev/null; then exit 1; fi
if "$tool" "$db" frobnicate 2>/dev/null; then exit 1; fi
echo "catalog-db: ok"
