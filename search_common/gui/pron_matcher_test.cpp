// The pronunciation matcher: what counts as a match, the attempt cut-off, the ranges of the
// text that won and their merge, and the names a search must find: the CJK fixture, both
// scripts of Chinese, Japanese iteration marks, and input that is not a name at all.
#include "search_common/gui/pron_matcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/search_catalogue.h"
#include "orblib/task/block_on.h"
#include "search_common/normalize/utf8_chars.h"

namespace {

namespace st = orblib::sequence_tools;
using search_common::ByteRange;
using search_common::ColumnProvider;
using search_common::PronMatcher;
using search_common::PronunciationMappedSearch;
using Ranges = std::vector<ByteRange>;

PronunciationMappedSearch prepare(std::string_view query, bool pinyin = true) {
  std::vector<std::unique_ptr<search_common::PronunciationProvider>> list;
  if (pinyin)
    list.push_back(std::make_unique<ColumnProvider>(ColumnProvider::open_embedded().value()));
  auto s =
      PronunciationMappedSearch::prepare(query, search_common::choose_provider(std::move(list)));
  EXPECT_TRUE(s.has_value()) << query;
  return std::move(*s);
}

struct Marked {
  float score = 0;
  bool matched = false;
  Ranges ranges;
  std::string won;
};
Marked mark(PronunciationMappedSearch& s, std::string_view target) {
  const auto m = PronMatcher::mark_matched_now(s, target);
  EXPECT_TRUE(m.has_value()) << "the embedded store never suspends";
  Marked out{m->score, m->matched, Ranges(m->ranges.begin(), m->ranges.end()), {}};
  out.won = PronMatcher::won_text(s);
  return out;
}

std::string ranges_text(std::string_view text, const Ranges& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    out += fmt::format("[{}]", text.substr(r.start, r.end - r.start));
  }
  return out;
}

bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0x20000;
}

// The Han characters of `text` that no range covers, in order.
std::string unhighlighted_han(std::string_view text, const Ranges& ranges) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = search_common::utf8::next_char(text, pos);
    if (!is_han(c)) continue;
    const bool covered = std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
      return r.start <= start && r.end >= pos;
    });
    if (!covered) out += text.substr(start, pos - start);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Scoring phase

TEST(PronMatcher, AWeakMatchWithAShortRunIsANonMatchYetFeedsTheRecord) {
  auto s = prepare("abc");
  const Marked m = mark(s, "cba");
  EXPECT_FLOAT_EQ(m.score, 0.4f);
  EXPECT_EQ(s.matchers()[0].best_stats.best_anchor_len, 1);
  EXPECT_EQ(s.record().min_longest_run, 2u);
  EXPECT_FALSE(m.matched);
  EXPECT_FALSE(s.record().empty()) << "absorbed all the same";
  EXPECT_FLOAT_EQ(s.record().best_score, 0.4f);
  EXPECT_EQ(s.record().finish_score(), 0.0f) << "and finished the same way";
  // A strong match of one unit is a match.
  EXPECT_TRUE(mark(s, "abc").matched);
}

TEST(PronMatcher, NoMatcherOrNoMatchGivesNoList) {
  auto s = prepare("zoom");
  for (const char* t : {"", "abc", "   "}) {
    const Marked m = mark(s, t);
    EXPECT_FALSE(m.matched) << t;
    EXPECT_EQ(m.score, 0.0f) << t;
  }
  EXPECT_TRUE(s.record().empty());
  auto empty = PronunciationMappedSearch::create(
      std::make_unique<search_common::PronunciationNoProvider>(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(mark(*empty, "zoom").matched);
}

// ---------------------------------------------------------------------------------------
// Highlighting phase

TEST(PronMatcher, AttemptCutOffKeepsTheStrongAttempts) {
  struct Case {
    const char* why;
    std::vector<st::SeqRange> runs;
    std::vector<uint32_t> kept_chains;
  };
  const std::vector<Case> cases = {
      {"value 20 beside one unit: cut-off ln(20) x 1.73718, about 5.2",
       {{0, 0, 1, 1}, {5, 1, 21, 0}},
       {0}},
      {"one unit alone: cut-off 1 keeps it", {{3, 0, 1, 0}}, {0}},
      {"the gap costs half its length: 6 - min(8 / 2, 3) = 3, cut-off ln(3) x 1.74 = 1.9",
       {{0, 0, 3, 0}, {11, 3, 6, 0}, {20, 6, 8, 1}},
       {0, 0, 1}},
      {"an attempt's runs stay together, in target order",
       {{0, 0, 2, 1}, {2, 0, 9, 0}, {11, 9, 12, 0}, {20, 2, 3, 1}},
       {0, 0}},
      {"value 7 and value 3 (cut-off 3.38) drop the weaker", {{0, 0, 7, 0}, {10, 0, 3, 1}}, {0}},
  };
  std::vector<search_common::AttemptTotals> scratch;
  std::vector<st::SeqRange> kept;
  for (const Case& c : cases) {
    search_common::cut_weak_attempts(c.runs, scratch, kept);
    std::vector<uint32_t> chains;
    for (const auto& r : kept) chains.push_back(r.chain);
    EXPECT_EQ(chains, c.kept_chains) << c.why;
  }
  search_common::cut_weak_attempts({}, scratch, kept);
  EXPECT_TRUE(kept.empty());
}

TEST(PronMatcher, FurtherMatchersMergeIntoTheCollectedRanges) {
  struct Case {
    const char* why;
    Ranges collected, news, want;
  };
  const std::vector<Case> cases = {
      {"overlapping and touching ranges join", {{0, 1}, {1, 2}}, {{1, 2}, {2, 3}}, {{0, 3}}},
      {"ranges before and after stay", {{0, 1}, {9, 12}}, {{4, 6}}, {{0, 1}, {4, 6}, {9, 12}}},
      {"a joined range takes the new ranges it reaches",
       {{3, 6}},
       {{0, 3}, {6, 9}, {9, 10}, {12, 15}},
       {{0, 10}, {12, 15}}},
      {"nothing collected yet", {}, {{0, 3}, {6, 9}}, {{0, 3}, {6, 9}}},
      {"nothing new", {{0, 3}}, {}, {{0, 3}}},
  };
  Ranges out;
  for (const Case& c : cases) {
    search_common::merge_ranges(c.collected, c.news, out);
    EXPECT_EQ(out, c.want) << c.why;
  }
}

TEST(PronMatcher, TwoMatchersGiveOneJoinedRange) {
  auto s = PronunciationMappedSearch::create(
      std::make_unique<search_common::PronunciationNoProvider>(), search_common::CharMap{});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->add_matcher("ab"));
  ASSERT_TRUE(s->add_matcher("bc"));
  const Marked m = mark(*s, "abcd");
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.ranges, (Ranges{{0, 3}}));
  // One matcher alone gives a range per segment, a segment listed once.
  auto one = prepare("ab", false);
  EXPECT_EQ(mark(one, "abcd").ranges, (Ranges{{0, 1}, {1, 2}}));
}

TEST(PronMatcher, RangesCoverWholeCharactersOfTheUnfoldedTarget) {
  struct Case {
    const char* why;
    std::string query, target, want, won;
  };
  const std::vector<Case> cases = {
      {"the first letter of zhong highlights the whole 中", "z", "中国", "[中]", "zhongguo"},
      {"initials highlight each character", "zg", "中国", "[中][国]", "zg"},
      {"İ folds to two characters: i̇ is one unit, the match starts after it", "istanbul",
       "İstanbul", "[s][t][a][n][b][u][l]", "i̇stanbul"},
      {"a query folded the same way takes İ whole", "İSTANBUL", "İstanbul",
       "[İ][s][t][a][n][b][u][l]", "i̇stanbul"},
      {"ß folds to itself, ẞ to ß", "straße", "STRAẞE", "[S][T][R][A][ẞ][E]", "straße"},
      {"a traditional name under a letter query", "wyy", "網易雲", "[網][易][雲]", "wyy"},
  };
  for (const Case& c : cases) {
    auto s = prepare(c.query);
    const Marked m = mark(s, c.target);
    ASSERT_TRUE(m.matched) << c.why;
    EXPECT_EQ(ranges_text(c.target, m.ranges), c.want) << c.why;
    EXPECT_EQ(m.won, c.won) << c.why;
  }
}

// ---------------------------------------------------------------------------------------
// Names a search must find

struct FixtureName {
  std::string name;
  std::vector<std::string> syllables;
};

std::vector<FixtureName> fixture_names() {
  std::ifstream in(SEARCH_COMMON_SOURCE_DIR "/testdata/cjk_app_names.tsv");
  EXPECT_TRUE(in.good());
  std::vector<FixtureName> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    FixtureName n{line.substr(0, tab), {}};
    std::istringstream words(line.substr(tab + 1));
    for (std::string w; words >> w;) n.syllables.push_back(w);
    out.push_back(std::move(n));
  }
  return out;
}

// The first character of a syllable (ü is two bytes).
std::string initial(const std::string& syllable) {
  size_t len = 0;
  (void)search_common::utf8::next_char(syllable, len);
  return syllable.substr(0, len);
}

// Full pinyin, initials, the first syllable then initials, initials then the last syllable.
std::vector<std::pair<const char*, std::string>> fixture_queries(const FixtureName& n) {
  std::string full, initials, first_full, last_full;
  for (size_t i = 0; i < n.syllables.size(); ++i) {
    full += n.syllables[i];
    initials += initial(n.syllables[i]);
    first_full += i == 0 ? n.syllables[i] : initial(n.syllables[i]);
    last_full += i + 1 == n.syllables.size() ? n.syllables[i] : initial(n.syllables[i]);
  }
  return {
      {"full", full}, {"initials", initials}, {"first full", first_full}, {"last full", last_full}};
}

TEST(PronMatcher, EveryFixtureNameIsFoundByItsPinyin) {
  // Found, but with Han characters left unmarked: a cover of 0.4 counts whichever query
  // letter began it, and on a tie the lower variant stays (招: shao before zhao, 發: bo
  // before fa, 長: chang before zhang), so the mixed text drops the letter that was typed;
  // or a mapped text beats the mixed one and its runs reach only some characters.
  // `search_query --trace` shows every step.
  const std::map<std::pair<std::string, std::string>, std::string> short_of_highlight = {
      {{"百度网盘", "baidwp"}, "盘"},     {{"招商银行", "zsyh"}, "招"},
      {{"招商银行", "zsyhang"}, "招"},    {{"重庆银行", "cqyhang"}, "重"},
      {{"成长守护", "czsh"}, "成"},       {{"成长守护", "chengzsh"}, "守护"},
      {{"成长守护", "czshu"}, "成"},      {{"体重记录", "tzjl"}, "体"},
      {{"体重记录", "tizjl"}, "记录"},    {{"体重记录", "tzjlu"}, "体"},
      {{"出行助手", "cxzs"}, "助"},       {{"出行助手", "cxzshou"}, "出行"},
      {{"哈啰出行", "hlcx"}, "行"},       {{"發票小幫手", "fpxbs"}, "發"},
      {{"發票小幫手", "fpxbshou"}, "發"},
  };
  size_t checked = 0;
  for (const FixtureName& n : fixture_names()) {
    for (const auto& [kind, q] : fixture_queries(n)) {
      auto s = prepare(q);
      const Marked m = mark(s, n.name);
      const float finished = s.record().finish_score();
      const std::string why = fmt::format("{} by {} ({})", n.name, q, kind);
      EXPECT_TRUE(m.matched) << why;
      EXPECT_GT(finished, 0.0f) << why;
      const auto known = short_of_highlight.find({n.name, q});
      const std::string missing = unhighlighted_han(n.name, m.ranges);
      EXPECT_EQ(missing, known == short_of_highlight.end() ? "" : known->second)
          << why << ": " << ranges_text(n.name, m.ranges) << " won " << m.won;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 45u * 4);
}

TEST(PronMatcher, BothScriptsScoreAndHighlightAlike) {
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> pairs = {
      {"网易云音乐", "網易雲音樂", {"wangyiyunyinyue", "wyyyy", "yunyin"}},
      {"腾讯会议", "騰訊會議", {"tengxunhuiyi", "txhy", "huiyi"}},
      {"计算机", "計算機", {"jisuanji", "jsj"}},
      {"发展", "發展", {"fazhan", "fz"}},
  };
  for (const auto& [simplified, traditional, pinyin] : pairs) {
    std::vector<std::string> queries = pinyin;
    queries.push_back(simplified);
    queries.push_back(traditional);
    queries.push_back(simplified.substr(0, 6));
    queries.push_back(traditional.substr(3));
    for (const std::string& q : queries) {
      auto s = prepare(q);
      const Marked a = mark(s, simplified);
      const float fa = s.record().finish_score();
      const Marked b = mark(s, traditional);
      const float fb = s.record().finish_score();
      const std::string why = fmt::format("{} / {} by {}", simplified, traditional, q);
      ASSERT_TRUE(a.matched && b.matched) << why;
      EXPECT_EQ(a.score, b.score) << why;
      EXPECT_EQ(fa, fb) << why;
      EXPECT_GT(fa, 0.0f) << why;
      // Every character of both is three bytes: equal offsets are equal positions.
      EXPECT_EQ(a.ranges, b.ranges) << why;
    }
  }
}

TEST(PronMatcher, JapaneseIterationMarksMatchTheirExpansion) {
  struct Case {
    std::string query, target, want;
  };
  const std::vector<Case> cases = {
      {"いすず", "いすゞ", "[い][す][ゞ]"}, {"時時", "時々", "[時][々]"},
      {"いすゞ", "いすず", "[い][す][ず]"}, {"時々", "時時", "[時][時]"},
      {"時時", "時々メモ", "[時][々]"},     {"イスズ", "いすゞ", "[い][す][ゞ]"},
  };
  for (const Case& c : cases) {
    auto s = prepare(c.query);
    const Marked m = mark(s, c.target);
    ASSERT_TRUE(m.matched) << c.query << " / " << c.target;
    EXPECT_GT(s.record().finish_score(), 0.0f);
    EXPECT_EQ(ranges_text(c.target, m.ranges), c.want) << c.query << " / " << c.target;
  }
}

// ---------------------------------------------------------------------------------------
// Input that is not a plain name

TEST(PronMatcher, NamesOfAnyBytesGoThrough) {
  struct Case {
    const char* why;
    std::string target;
    bool matched;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8", "\xFF\xFEzoom\xC0", true, "[z][o][o][m]"},
      {"a NUL inside", std::string("zo\0om", 5), true, "[z][o][o][m]"},
      {"only spaces", "     ", false, ""},
      {"a lone continuation byte and a cut sequence", "\x80z\xE4\xB8", false, ""},
  };
  for (const Case& c : cases) {
    for (const bool pinyin : {true, false}) {
      auto s = prepare("zoom", pinyin);
      const Marked m = mark(s, c.target);
      EXPECT_EQ(m.matched, c.matched) << c.why;
      if (c.matched) {
        EXPECT_EQ(ranges_text(c.target, m.ranges), c.want) << c.why;
      }
      for (const ByteRange& r : m.ranges) EXPECT_LE(r.end, c.target.size()) << c.why;
    }
  }
}

TEST(PronMatcher, AMebibyteOfHanKeepsTheCacheBounded) {
  std::mt19937 rng(35);
  std::string name;
  while (name.size() < (1u << 20)) {
    const char32_t c = 0x4E00 + rng() % 0x5200;
    name += static_cast<char>(0xE0 | (c >> 12));
    name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    name += static_cast<char>(0x80 | (c & 0x3F));
  }
  auto s = prepare("zg");
  const Marked m = mark(s, name);
  EXPECT_TRUE(m.matched);
  EXPECT_GT(s.cache().prunes(), 0u);
  EXPECT_LE(s.cache().size(), search_common::PronunciationCache::kCapacity);
  for (const ByteRange& r : m.ranges) EXPECT_EQ(r.end - r.start, 3u);
}

// ---------------------------------------------------------------------------------------
// The shortcuts and the awaitable form give what the full algorithm gives

TEST(PronMatcher, ShortcutsChangeNoResultOverTheCatalogue) {
  const auto apps = bench::make_search_catalogue(600, 35);
  const std::vector<std::string> queries = {"z",  "zhongg", "zgyh", "weixin", "wx",   "photo ed",
                                            "网", "网易",   "yy",   "isuzu",  "時時", "ditu"};
  for (const std::string& q : queries) {
    auto fast = prepare(q);
    auto full = prepare(q);
    full.set_shortcuts(false);
    for (const auto& app : apps) {
      for (const std::string* name : {&app.base, &app.localized, &app.third}) {
        const Marked a = mark(fast, *name);
        const Marked b = mark(full, *name);
        ASSERT_EQ(a.matched, b.matched) << q << " / " << *name;
        ASSERT_EQ(a.score, b.score) << q << " / " << *name;
        ASSERT_EQ(a.ranges, b.ranges) << q << " / " << *name;
        ASSERT_EQ(a.won, b.won) << q << " / " << *name;
      }
      ASSERT_EQ(fast.record().finish_score(), full.record().finish_score()) << q;
    }
  }
}

TEST(PronMatcher, TheFutureGivesWhatTheSynchronousPathGives) {
  auto a = prepare("zgyh");
  auto b = prepare("zgyh");
  for (const char* t : {"中国银行", "Zoom", "重庆银行", "xyz"}) {
    const Marked want = mark(a, t);
    const search_common::PronMatch got = orblib::block_on(PronMatcher::mark_matched(&b, t));
    EXPECT_EQ(got.score, want.score) << t;
    EXPECT_EQ(got.ranges.has_value(), want.matched) << t;
    if (got.ranges) {
      EXPECT_EQ(*got.ranges, want.ranges) << t;
    }
  }
}

}  // namespace
