#!/usr/bin/env bash
# orb-edit-script over the fixed-advance shaper: each testdata/NAME.script must print
# NAME.golden.
set -euo pipefail
tool="$1"
data="$2"
status=0
for script in "$data"/*.script; do
  name="${script%.script}"
  out="$("$tool" "$script")"
  if ! diff -u "$name.golden" - <<<"$out"; then
    echo "orb-edit-script: $(basename "$name") differs from its golden" >&2
    status=1
  fi
done
exit "$status"
