// The generator's steps on small sources: tone stripping, the reading fields, the union of
// the dictionaries' pairs, and the representatives' entries.
#include "tools/gen-search-data/search_data.h"

#include <gtest/gtest.h>

namespace {

namespace gen = gen_search_data;

TEST(StripTone, DropsMarksButKeepsTheDiaeresisOfU) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"xíng", "xing"}, {"háng", "hang"},         {"lǜ", "lü"},     {"lüè", "lüe"},
      {"nǚ", "nü"},     {"Zhōng", "zhong"},       {"ê̄", "e"},       {"ḿ", "m"},
      {"ǹg", "ng"},     {"lu\u0308\u0301", "lü"}, {"o\u0308", "o"},  // only after u
  };
  for (const auto& c : cases) EXPECT_EQ(gen::strip_tone(c.in), c.out) << c.in;
}

TEST(ParseReadings, TakesTheFourFieldsTogether) {
  const std::string text =
      "# comment\n"
      "U+884C\tkMandarin\txíng\n"
      "U+884C\tkHanyuPinyin\t20811.060:háng,xìng,xíng\n"
      "U+884C\tkTGHZ2013\t131.140:háng 136.100:héng\n"
      "U+884C\tkDefinition\tgo; walk\n"
      "U+7EFF\tkXHC1983\t0740.100:lù 0743.010,0744.020:lǜ\n"
      "U+20000\tkCantonese\thaa1\n";
  const auto r = gen::parse_readings(text).value();
  EXPECT_EQ(r, (gen::Readings{{0x884C, {"hang", "heng", "xing"}}, {0x7EFF, {"lu", "lü"}}}));
}

TEST(ParseReadings, ASyllableOfAnotherFormFailsNamingItsLine) {
  const std::string text =
      "U+4E00\tkMandarin\tyī\n"
      "U+4E01\tkMandarin\tdīng\n"
      "U+4E02\tkXHC1983\t0001.010:kǎo1\n";
  const auto r = gen::parse_readings(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Unihan_Readings.txt line 3: \"kao1\" is not a syllable: U+4E02\tkXHC1983\t0001.010:kǎo1");
  EXPECT_FALSE(gen::parse_readings("U+4E00\tkMandarin\tjǖ\n"));
}

TEST(VariantGroups, JoinsPairsAcrossDictionariesAndSkipsPhrases) {
  // 发-發 in one dictionary, 發-髮 and 発-發 in others: one group. A phrase pair and a
  // value of several characters join nothing.
  const std::vector<std::string_view> dicts = {
      "发\t發 髮\n台\t臺 檯\n",
      "発\t發\n中國\t中国\n乾\t干 乾\n",
      "國\t国\n龜\t亀\n干\t幹\n壹\t壹\n",
  };
  const gen::Groups g = gen::variant_groups(dicts);
  const gen::Groups want = {
      {U'乾', U'干', U'幹'}, {U'亀', U'龜'}, {U'发', U'発', U'發', U'髮'},
      {U'台', U'檯', U'臺'}, {U'国', U'國'},
  };
  EXPECT_EQ(g, want);
  EXPECT_EQ(gen::variant_table(g), "乾干幹\n亀龜\n发発發髮\n台檯臺\n国國");
  const auto f = gen::table_figures(g, gen::variant_table(g));
  EXPECT_EQ(f.lines, 5u);
  EXPECT_EQ(f.chars, 14u);
  EXPECT_EQ(f.sizes, (std::map<size_t, size_t>{{2, 2}, {3, 2}, {4, 1}}));
}

TEST(PinyinItems, RepresentativesHoldTheirGroupsReadings) {
  const gen::Readings readings = {
      {U'干', {"gan"}}, {U'乾', {"qian"}}, {U'幹', {"gan"}}, {U'行', {"hang", "xing"}}};
  const gen::Groups groups = {{U'乾', U'干', U'幹'}, {U'丟', U'丢'}};
  const auto items = gen::pinyin_items(readings, groups).value();
  // The group 丟丢 has no reading at all, so it gives no entry.
  const gen::Items want = {{"乾", "gan"}, {"乾", "qian"}, {"干", "gan"},
                           {"幹", "gan"}, {"行", "hang"}, {"行", "xing"}};
  EXPECT_EQ(items, want);
}

}  // namespace
