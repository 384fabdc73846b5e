#!/usr/bin/env bash
# Adds folders and icon rows to a fresh database file with catalog-db, dumps them, adds a
# damaged icon row and dumps again; then exports, imports, removes a folder and watches.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
watcher=""
trap '[[ -n "$watcher" ]] && kill "$watcher" 2>/dev/null; rm -rf "$dir"' EXIT
# The module scans the XDG folders of the environment: these, not the machine's.
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_DATA_DIRS="$dir/share"
mkdir -p "$dir/share/applications" "$dir/home/data/applications"
db="$dir/app.db"
mkdir -p "$dir/apps" "$dir/flat"
# Folder changes rescan, which drops icon rows of apps that are not there: folders first.
"$tool" "$db" add-dir "$dir/apps" --recursive --show-latest
"$tool" "$db" add-dir "$dir/flat" --show-latest --no-bookmark
"$tool" "$db" add-icon /opt/A.app 5 4x3
"$tool" "$db" add-icon /opt/B.app 281474976710656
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

# The module's value, keys in their order; an import adds only new paths; rm-dir removes.
db2="$dir/module.db"
"$tool" "$db2" add-dir "$dir/flat" --no-bookmark
out="$("$tool" "$db2" export)"
grep -q '^      "path": "'"$dir"'/flat",$' <<<"$out"
[[ "$(grep -o '"[a-z_]*":' <<<"$out" | tr -d '\n')" == '"extra_dirs":"path":"recursive":"show_latest":"bookmark":' ]]
printf '{"extra_dirs": [["%s/flat", true, true], {"path": "%s/apps", "recursive": true, "show_latest": false}]}' \
  "$dir" "$dir" >"$dir/import.json"
"$tool" "$db2" import "$dir/import.json"
out="$("$tool" "$db2" dump)"
grep -q '^dirs 2$' <<<"$out"
grep -q "^dir $dir/flat recursive=false show_latest=false bookmark=0\$" <<<"$out"
grep -q "^dir $dir/apps recursive=true show_latest=false bookmark=0\$" <<<"$out"
printf '{"extra_dirs": "no"}' >"$dir/bad.json"
if "$tool" "$db2" import "$dir/bad.json" 2>/dev/null; then exit 1; fi
"$tool" "$db2" rm-dir "$dir//flat/"
out="$("$tool" "$db2" dump)"
grep -q '^dirs 1$' <<<"$out"
grep -q "^dir $dir/apps " <<<"$out"

# watch: the initial scan, then one scan for a new entry.
"$tool" "$db2" watch >"$dir/watch.out" &
watcher=$!
for _ in $(seq 500); do grep -q '^scan 1: 0 apps, 0 extracted, [0-9]* ms$' "$dir/watch.out" && break; sleep 0.01; done
printf '[Desktop Entry]\nType=Application\nName=Seven\nExec=/bin/true\n' >"$dir/apps/seven.desktop"
for _ in $(seq 500); do grep -q '^scan 2: 1 apps, 1 extracted, [0-9]* ms$' "$dir/watch.out" && break; sleep 0.01; done
grep -q '^scan 2: 1 apps, 1 extracted, [0-9]* ms$' "$dir/watch.out"
echo "catalog-db: ok"
