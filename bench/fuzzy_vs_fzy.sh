#!/usr/bin/env bash
# Side by side: our fuzzy_match driver against fzy on the same 200,000 application-like
# names, both timed as whole processes (start, read stdin, match, sort, print) over several
# runs. Prints the median wall time of each and the ratio fzy / ours (above 1: we are faster).
#   ORB_BUILD_DIR=...   Release build directory (default: build/rel, configured if missing)
#   RUNS=N              runs per query and program (default 7)
#   LINES=N             input lines (default 200000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORB_BUILD_DIR:-$root/build/rel}"
runs="${RUNS:-7}"
lines="${LINES:-200000}"

if ! command -v fzy >/dev/null; then
  echo "== installing fzy =="
  sudo_cmd=""
  [[ "$(id -u)" != 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y fzy >/dev/null || { $sudo_cmd apt-get update >/dev/null && $sudo_cmd apt-get install -y fzy >/dev/null; }
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target fuzzy_match >/dev/null
ours="$build/tools/fuzzy_match/fuzzy_match"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$ours" --generate "$lines" 7 >"$work/input.txt"
echo "input: $(wc -l <"$work/input.txt") lines, $(wc -c <"$work/input.txt") bytes"

# Median wall time in milliseconds of running "$@" with the input on stdin.
median_ms() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" <"$work/input.txt" >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

printf '%-12s %10s %10s %8s %10s %10s\n' query "ours ms" "fzy ms" ratio "our hits" "fzy hits"
total_ours=0
total_fzy=0
for q in p ph photo "photo ed" "photo editor" mus "music player" term 微信 网易云 "📷 ph"; do
  o=$(median_ms "$ours" "$q")
  f=$(median_ms fzy --show-matches="$q")
  oh=$("$ours" "$q" <"$work/input.txt" | wc -l)
  fh=$(fzy --show-matches="$q" <"$work/input.txt" | wc -l)
  ratio=$(awk -v o="$o" -v f="$f" 'BEGIN {printf "%.2f", f / o}')
  printf '%-12s %10s %10s %8s %10s %10s\n' "$q" "$o" "$f" "$ratio" "$oh" "$fh"
  total_ours=$(awk -v a="$total_ours" -v b="$o" 'BEGIN {print a + b}')
  total_fzy=$(awk -v a="$total_fzy" -v b="$f" 'BEGIN {print a + b}')
done
awk -v o="$total_ours" -v f="$total_fzy" \
  'BEGIN {printf "total: ours %.1f ms, fzy %.1f ms, fzy/ours = %.2f\n", o, f, f / o}'
