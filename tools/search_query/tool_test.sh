#!/usr/bin/env bash
# search_query over small item lists: the order and fields of its lines, alternatives,
# --all, --no-pinyin, an unreadable store, names with control bytes, and a query that
# cannot be prepared.
set -euo pipefail
tool="$1"
tab=$'\t'
fail() {
  printf '%s\n--- want\n%s\n--- got\n%s\n' "$1" "$2" "$3" >&2
  exit 1
}
# expect WANT INPUT ARGS...: standard output of the tool on INPUT.
expect() {
  local want="$1" input="$2"
  shift 2
  local got
  got="$(printf '%b' "$input" | "$tool" "$@")"
  [[ "$got" == "$want" ]] || fail "search_query $*" "$want" "$got"
}

expect "0.9500${tab}中国${tab}zg${tab}0..3 3..6${tab}[中国]
0.9335${tab}中国银行${tab}zg銀行${tab}0..3 3..6${tab}[中国]银行
0.5263${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom" '中国\n中国银行\nZoom\n' zg

# The alternative feeds the item's record and shows beside a weaker title; a name equal to
# the title is skipped; items without a match come last with --all, ties in input order.
expect "0.9500${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom
  + 中国${tab}zg${tab}0..3 3..6${tab}[中国]
0.5263${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom
0.5263${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom
0.0000${tab}abc${tab}-${tab}-${tab}abc
0.0000${tab}qqq${tab}-${tab}-${tab}qqq" 'Zoom\t中国\nabc\nZoom\tZoom\nZoom\tqqq\nqqq' --all zg

expect "0.5263${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom" '中国\nZoom\n' --no-pinyin zg

# Control bytes are escaped; every line stays one item.
expect "0.7868${tab}zo\\x00om${tab}zo\\x00om${tab}0..1 1..2 3..4 4..5${tab}[zo]\\x00[om]" \
  'zo\0om\tz\x1bm\n' zoom

# A store that cannot be read: searched without pinyin, and said so.
err="$(mktemp)"
trap 'rm -f "$err"' EXIT
got="$(printf '中国\nZoom\n' | "$tool" --store /nonexistent/store.bin zg 2>"$err")"
[[ "$got" == "0.5263${tab}Zoom${tab}zoom${tab}0..1${tab}[Z]oom" ]] || fail "missing store" "" "$got"
grep -qx 'pinyin store unavailable: cannot read /nonexistent/store.bin' "$err" ||
  fail "missing store message" "" "$(cat "$err")"
printf 'not a store' >"$err.bin"
printf '中国\n' | "$tool" --store "$err.bin" zg 2>"$err" >/dev/null
rm -f "$err.bin"
grep -q '^pinyin store unavailable: Damaged pinyin store' "$err" ||
  fail "damaged store message" "" "$(cat "$err")"

# A query of 65,536 units is refused with the preparation's error.
if "$tool" "$(head -c 65536 </dev/zero | tr '\0' a)" </dev/null 2>"$err"; then
  fail "long query" "exit 1" "exit 0"
fi
grep -qx 'search_query: Target len may overflowed' "$err" || fail "long query" "" "$(cat "$err")"
if "$tool" 2>/dev/null; then fail "no query" "usage" "exit 0"; fi
echo "search_query: ok"
