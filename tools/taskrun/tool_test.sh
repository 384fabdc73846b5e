#!/usr/bin/env bash
# Adds tasks with taskrun, checks the stored row, runs and stops them, removes one.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
db="$dir/tasks.db"
[[ "$("$tool" "$db" add List --created-at 1700000000000 -- ls -l)" == 0 ]]
[[ "$("$tool" "$db" row 0)" == "50 6F 74 00 A3 C8 69 63 6F 6E 00 C8 6D 65 74 61 A4 C8 74 61 73 6B E2 6C 73 C8 61 72 67 73 81 E2 2D 6C C8 6E 61 6D 65 E4 4C 69 73 74 D4 01 63 72 65 61 74 65 64 5F 61 74 45 00 68 E5 CF 8B 01 C6 63 66 67 A1 D4 01 61 75 74 6F 5F 73 74 61 72 74 02" ]]
[[ "$("$tool" "$db" add Colour -- sh -c 'printf "\033[31mERROR \033[0mdone\n"; echo oops >&2; exit 2')" == 1 ]]
out="$("$tool" "$db" run 1)"
grep -q '^[0-9]* stdout "ERROR done" \[0,6)#3$' <<<"$out"
grep -q '^[0-9]* stderr "oops"$' <<<"$out"
[[ "$(tail -1 <<<"$out")" == "exited 512" ]]
[[ "$("$tool" "$db" add Sleep -- sleep 100)" == 2 ]]
[[ "$("$tool" "$db" run 2 --stop-after 100 | tail -1)" == "exited 9" ]]
"$tool" "$db" rm 0
[[ "$("$tool" "$db" list | cut -f1 | tr '\n' ' ')" == "1 2 " ]]
if "$tool" "$db" row 0 2>/dev/null; then exit 1; fi
head -c 20 "$db" >"$dir/cut.db"
if "$tool" "$dir/cut.db" list 2>/dev/null; then exit 1; fi
echo "taskrun: ok"
