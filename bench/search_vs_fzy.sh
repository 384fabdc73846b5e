#!/usr/bin/env bash
# Side by side, as whole processes (start, read stdin, match, sort, print): search_query,
# fzy -e and fzf --filter over the 15,000 names of the search benchmarks' catalogue, for the
# keystrokes of bench/search_bench and a few more. Prints the median wall time of each over
# several runs and the number of lines each prints. The hit counts differ: fzy and fzf do
# no pinyin and no folding of variants, and their matching rules are their own.
#   ORB_BUILD_DIR=...   Release build directory (default: build/rel, configured if missing)
#   RUNS=N              runs per query and program (default 9)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORB_BUILD_DIR:-$root/build/rel}"
runs="${RUNS:-9}"

missing=()
command -v fzy >/dev/null || missing+=(fzy)
command -v fzf >/dev/null || missing+=(fzf)
if ((${#missing[@]})); then
  echo "== installing ${missing[*]} =="
  sudo_cmd=""
  [[ "$(id -u)" != 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y "${missing[@]}" >/dev/null ||
    { $sudo_cmd apt-get update >/dev/null && $sudo_cmd apt-get install -y "${missing[@]}" >/dev/null; }
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target search_query search_catalogue >/dev/null
ours="$build/tools/search_query/search_query"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/search_catalogue/search_catalogue" >"$work/input.txt"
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
hits() { "$@" <"$work/input.txt" | wc -l; }

printf '%-10s %9s %9s %9s %8s %8s %8s\n' query "ours ms" "fzy ms" "fzf ms" "ours" "fzy" "fzf"
for q in z zh zhongguo zgyh weixin wx "photo ed" 网 网易 music "visual studio"; do
  o=$(median_ms "$ours" "$q")
  y=$(median_ms fzy -e "$q")
  f=$(median_ms fzf --filter "$q")
  printf '%-10s %9s %9s %9s %8s %8s %8s\n' "$q" "$o" "$y" "$f" \
    "$(hits "$ours" "$q")" "$(hits fzy -e "$q")" "$(hits fzf --filter "$q")"
done
