#include "search_common/utils/range_tools.h"

#include <fmt/format.h>

#include <memory>

#include "search_common/normalize/str_match.h"

namespace search_common {

void ByteRange::debug_fmt(std::string& out) const {
  out += fmt::format("{}..{}", start, end);
}

RangeMarker highlight_ranges(std::string folded_query, CharMap char_map) {
  struct Query {
    std::string text;
    CharMap char_map;
  };
  auto q = std::make_shared<const Query>(Query{std::move(folded_query), std::move(char_map)});
  return [q](std::string_view text) {
    std::vector<ByteRange> out;
    if (q->text.empty()) return out;
    std::string folded;
    std::vector<uint32_t> offsets;
    normalize_target_with_offsets(q->char_map, text, folded, offsets);
    str_match::Searcher searcher(folded, q->text, offsets);
    while (const auto m = str_match::find(searcher)) {
      if (!out.empty() && m->first < out.back().end) {
        out.back().end = std::max(out.back().end, m->second);
      } else {
        out.push_back({m->first, m->second});
      }
    }
    return out;
  };
}

}  // namespace search_common
