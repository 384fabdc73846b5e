// Highlight ranges: where a folded query occurs in a text, as byte ranges of the text
// itself. The task log filter marks its matches with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "search_common/normalize/char_map.h"

namespace search_common {

struct ByteRange {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
  void debug_fmt(std::string& out) const;
};

// A highlighter for one query: given a text, it folds the text under `char_map`, finds every
// non-overlapping occurrence of `folded_query`, maps each back to whole characters of the
// text and merges ranges that overlap; the ranges come in text order, never empty. An empty
// query marks nothing. Safe to call from several threads at once.
using RangeMarker = std::function<std::vector<ByteRange>(std::string_view text)>;
RangeMarker highlight_ranges(std::string folded_query, CharMap char_map);

}  // namespace search_common
