#!/usr/bin/env bash
# orb-layout over the fixed-advance shaper: each testdata/NAME.txt with the options in
# NAME.args must print NAME.golden.
set -euo pipefail
tool="$1"
data="$2"
status=0
for txt in "$data"/*.txt; do
  name="${txt%.txt}"
  read -r -a args <"$name.args"
  out="$("$tool" --shaper fake "${args[@]}" "$txt")"
  if ! diff -u "$name.golden" - <<<"$out"; then
    echo "orb-layout: $(basename "$name") differs from its golden" >&2
    status=1
  fi
done
exit "$status"
