// The embedded variant table and its index: the structure every lookup relies on, and the
// groups that show the sources were joined (simplified, traditional and Japanese forms).
#include "search_common/normalize/chinese_variants.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "search_common/data/embedded.h"
#include "search_common/normalize/utf8_chars.h"

namespace {

using search_common::chinese_variant_line;

std::vector<char32_t> chars_of(std::string_view line) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < line.size()) out.push_back(search_common::utf8::next_char(line, pos));
  return out;
}

TEST(ChineseVariants, TableIsSortedGroupsOfDistinctCharacters) {
  const std::string_view table = search_common::data::chinese_variants();
  ASSERT_FALSE(table.empty());
  EXPECT_NE(table.back(), '\n');
  std::set<char32_t> seen;
  char32_t prev_first = 0;
  std::map<size_t, size_t> sizes;
  size_t lines = 0;
  for (size_t pos = 0; pos <= table.size();) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    const auto chars = chars_of(line);
    ++lines;
    ASSERT_GE(chars.size(), 2u) << line;
    EXPECT_TRUE(std::is_sorted(chars.begin(), chars.end())) << line;
    EXPECT_GT(chars.front(), prev_first) << line;
    prev_first = chars.front();
    ++sizes[chars.size()];
    for (const char32_t c : chars) {
      EXPECT_NE(c, search_common::utf8::kReplacement) << line;
      EXPECT_TRUE(seen.insert(c).second) << "in two lines: " << line;
      // Every character finds its own line, whose first character it folds to.
      EXPECT_EQ(chinese_variant_line(c), line);
      EXPECT_EQ(search_common::variant_index().representative(c), chars.front());
    }
  }
  EXPECT_EQ(search_common::variant_index().size(), seen.size());
  // What the committed sources give (the counts SOURCES.md records).
  EXPECT_EQ(lines, 4005u);
  EXPECT_EQ(seen.size(), 8409u);
  EXPECT_EQ(table.size(), 30725u);
  EXPECT_EQ(sizes,
            (std::map<size_t, size_t>{{2, 3683}, {3, 267}, {4, 41}, {5, 8}, {6, 4}, {7, 2}}));
}

TEST(ChineseVariants, TellingGroups) {
  const char* lines[] = {"国國",   "学學",           "发発發髪髮",  "台枱檯臺颱",
                         "亀龜龟", "办弁瓣辦辨辩辯", "㓰划劃画畫畵"};
  for (const char* line : lines) {
    for (const char32_t c : chars_of(line)) EXPECT_EQ(chinese_variant_line(c), line) << line;
  }
  EXPECT_EQ(chinese_variant_line(U'行'), std::nullopt);
  EXPECT_EQ(chinese_variant_line(U'a'), std::nullopt);
  EXPECT_EQ(search_common::variant_index().representative(U'a'), U'a');
}

TEST(VariantIndex, LaterLinesWinAndTheLastLineHasNoNewline) {
  const auto idx = search_common::VariantIndex::build("ab\ncad\nxy");
  EXPECT_EQ(idx.line(U'a'), "cad");
  EXPECT_EQ(idx.representative(U'a'), U'c');
  EXPECT_EQ(idx.line(U'b'), "ab");
  EXPECT_EQ(idx.line(U'y'), "xy");
  EXPECT_EQ(idx.line(U'z'), std::nullopt);
  EXPECT_EQ(idx.size(), 6u);
  const auto empty = search_common::VariantIndex::build("");
  EXPECT_EQ(empty.line(U'a'), std::nullopt);
  EXPECT_EQ(empty.representative(U'a'), U'a');
}

}  // namespace
