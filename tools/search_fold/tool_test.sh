#!/usr/bin/env bash
# search_fold's report for a variant query, a case-folded one and an empty one.
set -euo pipefail
tool="$1"
expect() {
  local want="$1"; shift
  local got
  got="$("$tool" "$@")"
  if [[ "$got" != "$want" ]]; then
    printf 'search_fold %s:\n--- want\n%s\n--- got\n%s\n' "$*" "$want" "$got" >&2
    exit 1
  fi
}
expect "query: \"发\"
char map: CharMap { map: {'発': '发', '發': '发', '髪': '发', '髮': '发'}, lowercase: true, iteration_marks: false, chinese_variants: false, kana_fold: false, han_compat: true }
text: \"發展 发展 髮\"
  folded: \"发展 发展 发\"
  ranges: 0..3 \"發\" 7..10 \"发\" 14..17 \"髮\"" 發 "發展 发展 髮"
expect "query: \"error\"
char map: CharMap { map: {}, lowercase: true, iteration_marks: false, chinese_variants: false, kana_fold: false, han_compat: false }
text: \"ERROR: Error\"
  folded: \"error: error\"
  ranges: 0..5 \"ERROR\" 7..12 \"Error\"
text: \"İ\"
  folded: \"i̇\"
  ranges: none" error "ERROR: Error" İ
expect "query: \"\"
char map: CharMap { map: {}, lowercase: true, iteration_marks: false, chinese_variants: false, kana_fold: false, han_compat: false }
text: \"abc\"
  folded: \"abc\"
  ranges: none" "" abc
if "$tool" 2>/dev/null; then exit 1; fi
echo "search_fold: ok"
