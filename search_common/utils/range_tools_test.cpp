// Highlight ranges of a folded query, and the literal search beneath them.
#include "search_common/utils/range_tools.h"

#include <gtest/gtest.h>

#include "search_common/normalize/str_match.h"

namespace {

using search_common::ByteRange;
using search_common::CharMap;

std::vector<ByteRange> marks(std::string_view filter, std::string_view text) {
  auto q = search_common::normalize_query(CharMap::all_options(), filter);
  return search_common::highlight_ranges(q.text, q.char_map)(text);
}

TEST(HighlightRanges, MapsFoldedHitsBackToWholeSourceCharacters) {
  struct Case {
    const char* filter;
    const char* text;
    std::vector<ByteRange> want;
  } cases[] = {
      {"發", "發展 发展 髮", {{0, 3}, {7, 10}, {14, 17}}},
      {"error", "ERROR: Error", {{0, 5}, {7, 12}}},
      {"aa", "aaaa", {{0, 2}, {2, 4}}},  // non-overlapping hits; touching ones stay apart
      // "i" ends inside the fold of İ (i + U+0307): the whole İ, never an empty range.
      {"i", "İx", {{0, 2}}},
      {"i", "xİİ", {{1, 3}, {3, 5}}},
      // Hits widened to whole characters may overlap, and are merged.
      {"\u0307i", "İİİ", {{0, 6}}},
      {"", "anything", {}},
      {"x", "", {}},
      {"b",
       "a\xFF"
       "b",
       {{2, 3}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(marks(c.filter, c.text), c.want) << c.filter << " in " << c.text;
}

TEST(StrMatch, EmptyQueryFindsNothingAndPeekedMatchComesFirst) {
  const std::vector<uint32_t> offsets = {0, 1, 2, 3};
  search_common::str_match::Searcher empty("abc", "", offsets);
  EXPECT_EQ(search_common::str_match::find(empty), std::nullopt);
  EXPECT_EQ(search_common::str_match::find(empty), std::nullopt);

  const std::vector<uint32_t> offsets2 = {0, 1, 2, 3, 4};
  search_common::str_match::Searcher s("abab", "ab", offsets2);
  EXPECT_EQ(s.peek(), (search_common::str_match::Match{0, 2}));
  EXPECT_EQ(s.peek(), (search_common::str_match::Match{0, 2}));
  EXPECT_EQ(search_common::str_match::find(s), (search_common::str_match::Match{0, 2}));
  EXPECT_EQ(search_common::str_match::find(s), (search_common::str_match::Match{2, 4}));
  EXPECT_EQ(search_common::str_match::find(s), std::nullopt);
  EXPECT_EQ(s.peek(), std::nullopt);
}

}  // namespace
