// The sequence fuzzy matcher and the grapheme segmentation beneath it.
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orblib/test_support/child_process.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/pair_index.h"

// The case tables name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace st = orblib::sequence_tools;
using st::SeqFuzzyMatcher;
using st::SeqMatchStats;
using st::SeqMatchStatus;
using st::SeqRange;

SeqFuzzyMatcher make(std::string_view query) {
  auto m = SeqFuzzyMatcher::create(query);
  EXPECT_TRUE(m.has_value()) << query << ": " << m.error().message();
  return std::move(*m);
}

// UTF-8 of one scalar value from the Basic Multilingual Plane above U+07FF.
std::string bmp_char(char32_t c) {
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

std::vector<std::string_view> clusters(std::string_view text) {
  return orblib::grapheme::GraphemeSplitter::create()->split(text);
}

// ---------------------------------------------------------------------------------------
// Grapheme segmentation

TEST(PairIndex, SymmetricAndEveryEntryOnce) {
  for (size_t n = 2; n <= 9; ++n) {
    const size_t len = n * (n - 1) / 2;
    std::vector<int> hits(len, 0);
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + 1; b < n; ++b) {
        const size_t i = orblib::pair_index(n, len, a, b);
        ASSERT_LT(i, len);
        EXPECT_EQ(orblib::pair_index(n, len, b, a), i);
        ++hits[i];
      }
    }
    EXPECT_EQ(hits, std::vector<int>(len, 1)) << n;
  }
  EXPECT_EQ(orblib::pair_index(4, 6, 0, 1), 0u);
  EXPECT_EQ(orblib::pair_index(4, 6, 2, 3), 5u);
}

TEST(Grapheme, ClustersOfMixedScripts) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ascii letters one by one", "ab c", {"a", "b", " ", "c"}},
      {"CR LF stays together", "a\r\nb", {"a", "\r\n", "b"}},
      {"combining mark joins its base", "cafe\u0301!", {"c", "a", "f", "e\u0301", "!"}},
      {"skin-tone modifier joins the emoji",
       "\U0001F44D\U0001F3FDx",
       {"\U0001F44D\U0001F3FD", "x"}},
      {"ZWJ family is one cluster",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467a",
       {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "a"}},
      {"flags pair regional indicators",
       "\U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8",
       {"\U0001F1EF\U0001F1F5", "\U0001F1FA\U0001F1F8"}},
      {"CJK characters one by one", "微信 Pay", {"微", "信", " ", "P", "a", "y"}},
      {"Hangul jamo compose", "\u1100\u1161\u11A8k", {"\u1100\u1161\u11A8", "k"}},
      {"invalid bytes are kept",
       "a\xFF"
       "b",
       {"a", "\xFF", "b"}},
      {"empty text", "", {}},
      // Before ASCII, a cluster ends unless a Prepend character opened it.
      {"emoji before a space", "\u2B50 B\U0001F4F7", {"\u2B50", " ", "B", "\U0001F4F7"}},
      {"emoji sequences before a space",
       "\U0001F468\u200D\U0001F469 \U0001F44D\U0001F3FDx",
       {"\U0001F468\u200D\U0001F469", " ", "\U0001F44D\U0001F3FD", "x"}},
      {"prepend joins the ASCII after it",
       "\u0600a\U000110BDb\u0D4Ec\u0627d",
       {"\u0600a", "\U000110BDb", "\u0D4Ec", "\u0627", "d"}},
  };
  auto splitter = orblib::grapheme::GraphemeSplitter::create();
  ASSERT_TRUE(splitter.has_value());
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view g : splitter->split(c.text)) got.emplace_back(g);
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(splitter->count(c.text), c.want.size()) << c.why;
  }
}

TEST(Grapheme, ThreadSplitterIsOnePerThread) {
  auto a = orblib::grapheme::thread_splitter();
  auto b = orblib::grapheme::thread_splitter();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->count("\U0001F44D\U0001F3FDok"), 3u);
  orblib::grapheme::GraphemeSplitter* other = nullptr;
  std::thread([&] { other = *orblib::grapheme::thread_splitter(); }).join();
  EXPECT_NE(other, *a);
}

TEST(Grapheme, CharOrStrTellsSingleScalarsFromStrings) {
  EXPECT_TRUE(st::char_or_str("a").is_char);
  EXPECT_EQ(st::char_or_str("微").ch, U'微');
  EXPECT_EQ(st::char_or_str("\U0001F44D").ch, U'\U0001F44D');
  EXPECT_FALSE(st::char_or_str("e\u0301").is_char);
  EXPECT_EQ(st::char_or_str("e\u0301").str, "e\u0301");
  EXPECT_EQ(st::char_or_str("\xFF").ch, U'\uFFFD');
}

// ---------------------------------------------------------------------------------------
// Units and interning

TEST(SeqGraphemeIntern, NumbersDistinctMultiScalarGraphemesInOrder) {
  st::SeqGraphemeIntern intern;
  EXPECT_EQ(intern.unit_of("a").value(), U'a');
  EXPECT_EQ(intern.unit_of("e\u0301").value(), 0xFF000000u);
  EXPECT_EQ(intern.unit_of("\U0001F44D\U0001F3FD").value(), 0xFF000001u);
  EXPECT_EQ(intern.unit_of("e\u0301").value(), 0xFF000000u) << "seen before";
  EXPECT_EQ(intern.size(), 2u);
  EXPECT_EQ(intern.lookup_unit_of("\U0001F44D\U0001F3FD"), 0xFF000001u);
  EXPECT_EQ(intern.lookup_unit_of("e\u0300"), st::kUnknownGraphemeUnit);
  EXPECT_EQ(intern.size(), 2u) << "lookups intern nothing";
  // Growth of the index keeps every number reachable.
  for (int k = 0; k < 1000; ++k) (void)intern.intern(fmt::format("x\u0301{}", k));
  EXPECT_EQ(intern.lookup("x\u0301"
                          "999"),
            0xFF000000u + 2 + 999);
  EXPECT_EQ(intern.lookup("e\u0301"), 0xFF000000u);
}

// ---------------------------------------------------------------------------------------
// Construction failures

TEST(SeqFuzzyMatcher, ConstructionFailures) {
  EXPECT_EQ(SeqFuzzyMatcher::create("").error().message(), "Empty target");
  EXPECT_EQ(SeqFuzzyMatcher::create_from_units({}, {}).error().message(), "Empty target");

  std::vector<st::SeqUnit> units(65535);
  for (size_t k = 0; k < units.size(); ++k) units[k] = static_cast<st::SeqUnit>(0x10000 + k);
  EXPECT_TRUE(SeqFuzzyMatcher::create_from_units(units, {}).has_value()) << "65,535 units fit";
  units.push_back(1);
  auto r = orblib::test_support::run_in_child([&] {
    auto m = SeqFuzzyMatcher::create_from_units(units, {});
    fmt::print("error: {}\n", m.error().message());
  });
  EXPECT_NE(
      r.out.find("WARN  [orblib::utils::sequence_tools::common] Failed to cast num from usize\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("error: Target len may overflowed\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------------------
// Runs: the edge cases as a table

struct Want {
  SeqMatchStatus status = SeqMatchStatus::kMatch;
  uint16_t best_units = 0;
  uint16_t best_anchor_len = 0;
  uint32_t chain_count = 0;
  uint32_t all_chains_units = 0;
  uint32_t first_target_pos = 0;
  uint32_t max_target_gap = 0;
  uint32_t sum_target_gap = 0;
  uint32_t max_query_gap = 0;
  uint32_t sum_query_gap = 0;
  float coverage = 0;
  std::vector<SeqRange> ranges;
  uint64_t target_len = 0;
};

void expect_stats(const SeqMatchStats& s, const Want& w, std::string_view why) {
  EXPECT_EQ(s.status, w.status) << why;
  EXPECT_EQ(s.target_len, w.target_len) << why;
  if (w.status != SeqMatchStatus::kMatch) {
    EXPECT_TRUE(s.ranges.empty()) << why;
    return;
  }
  EXPECT_EQ(s.best_units, w.best_units) << why;
  EXPECT_EQ(s.best_anchor_len, w.best_anchor_len) << why;
  EXPECT_EQ(s.chain_count, w.chain_count) << why;
  EXPECT_EQ(s.all_chains_units, w.all_chains_units) << why;
  EXPECT_EQ(s.first_target_pos, w.first_target_pos) << why;
  EXPECT_EQ(s.max_target_gap, w.max_target_gap) << why;
  EXPECT_EQ(s.sum_target_gap, w.sum_target_gap) << why;
  EXPECT_EQ(s.max_query_gap, w.max_query_gap) << why;
  EXPECT_EQ(s.sum_query_gap, w.sum_query_gap) << why;
  EXPECT_NEAR(s.coverage, w.coverage, 1e-4) << why;
  EXPECT_EQ(std::vector<SeqRange>(s.ranges.begin(), s.ranges.end()), w.ranges) << why;
}

TEST(SeqFuzzyMatcher, EdgeCases) {
  struct Case {
    const char* why;
    std::string query;
    std::string target;
    Want want;
  };
  const std::string x12(12, '-');
  const std::string x13(13, '-');
  const std::vector<Case> cases = {
      {"identical target: one chain of one range covering everything",
       "firefox",
       "firefox",
       {.best_units = 7,
        .best_anchor_len = 7,
        .chain_count = 1,
        .all_chains_units = 7,
        .coverage = 1.0f,
        .ranges = {{0, 0, 7, 0}},
        .target_len = 7}},
      {"one-unit query: every occurrence is a chain, the earliest is best",
       "a",
       "banana",
       {.best_units = 1,
        .best_anchor_len = 1,
        .chain_count = 3,
        .all_chains_units = 3,
        .first_target_pos = 1,
        .coverage = 0.0f,
        .ranges = {{1, 0, 1, 0}, {3, 0, 1, 1}, {5, 0, 1, 2}},
        .target_len = 6}},
      {"empty target", "abc", "", {.status = SeqMatchStatus::kNoMatch}},
      {"no shared unit", "abc", "xyz", {.status = SeqMatchStatus::kNoMatch, .target_len = 3}},
      {"only graphemes the query does not know",
       "e\u0301a",
       "o\u0301o\u0301",
       {.status = SeqMatchStatus::kNoMatch, .target_len = 2}},
      {"an unknown grapheme sharing the first scalar never matches",
       "e\u0301x",
       "e\u0300",
       {.status = SeqMatchStatus::kNoMatch, .target_len = 1}},
      {"three-unit query: cut-off 1 lets one unit anchor",
       "abc",
       "xbx",
       {.best_units = 1,
        .best_anchor_len = 1,
        .chain_count = 1,
        .all_chains_units = 1,
        .first_target_pos = 1,
        .coverage = 0.0f,
        .ranges = {{1, 1, 2, 0}},
        .target_len = 3}},
      {"equal pieces: the earlier anchors first and an equal chain does not replace it",
       "abcxyz",
       "xyz--abc",
       {.best_units = 3,
        .best_anchor_len = 3,
        .chain_count = 2,
        .all_chains_units = 6,
        .first_target_pos = 0,
        .coverage = 0.6131f,
        .ranges = {{0, 3, 6, 0}, {5, 0, 3, 1}},
        .target_len = 8}},
      {"gap of 12 is still inside the slack",
       "abcdefghijkl",
       "abcdef" + x12 + "ghijkl",
       {.best_units = 12,
        .best_anchor_len = 6,
        .chain_count = 1,
        .all_chains_units = 12,
        .max_target_gap = 12,
        .sum_target_gap = 12,
        .coverage = 0.7211f,
        .ranges = {{0, 0, 6, 0}, {18, 6, 12, 0}},
        .target_len = 24}},
      {"gap of 13 breaks the chain in two",
       "abcdefghijkl",
       "abcdef" + x13 + "ghijkl",
       {.best_units = 6,
        .best_anchor_len = 6,
        .chain_count = 2,
        .all_chains_units = 12,
        .coverage = 0.7211f,
        .ranges = {{0, 0, 6, 0}, {19, 6, 12, 1}},
        .target_len = 25}},
      {"one-unit ranges at the query's ends attach without becoming the end range",
       "abcde",
       "a-bcd-e",
       {.best_units = 5,
        .best_anchor_len = 3,
        .chain_count = 1,
        .all_chains_units = 5,
        .max_target_gap = 1,
        .sum_target_gap = 2,
        .coverage = 0.8614f,
        .ranges = {{0, 0, 1, 0}, {2, 1, 4, 0}, {6, 4, 5, 0}},
        .target_len = 7}},
      {"a later range drops a one-unit edge range the chain had only appended",
       "abcde",
       "bacd",
       {.best_units = 3,
        .best_anchor_len = 2,
        .chain_count = 1,
        .all_chains_units = 3,
        .max_target_gap = 1,
        .sum_target_gap = 1,
        .coverage = 0.3416f,
        .ranges = {{0, 1, 2, 0}, {2, 2, 4, 0}},
        .target_len = 4}},
      {"a short piece far away is not worth its gap",
       "abc",
       "a---bc",
       {.best_units = 2,
        .best_anchor_len = 2,
        .chain_count = 1,
        .all_chains_units = 2,
        .first_target_pos = 4,
        .coverage = 0.4206f,
        .ranges = {{4, 1, 3, 0}},
        .target_len = 6}},
  };
  for (const Case& c : cases) {
    auto m = make(c.query);
    expect_stats(m.run(c.target), c.want, c.why);
  }
}

TEST(SeqFuzzyMatcher, CutOffGrowsWithTheQuery) {
  // 1,000 distinct units: 0.33 * 4 * log10(1000) puts the cut-off at 3.
  std::string query;
  for (char32_t k = 0; k < 1000; ++k) query += bmp_char(0x4E00 + k);
  auto m = make(query);
  const auto units = clusters(query);
  std::string two = std::string(units[10]) + std::string(units[11]);
  std::string three = two + std::string(units[12]);
  EXPECT_EQ(m.run(two).status, SeqMatchStatus::kNoMatch);
  const SeqMatchStats s = m.run("x" + three);
  ASSERT_EQ(s.status, SeqMatchStatus::kMatch);
  EXPECT_EQ(s.best_units, 3);
  EXPECT_EQ(s.first_target_pos, 1u);
  EXPECT_EQ(s.target_len, 4u);
}

TEST(SeqFuzzyMatcher, MultiScalarGraphemesMatchAsWholes) {
  struct Case {
    const char* why;
    std::string query;
    std::string target;
    uint16_t best_units;
    uint32_t first_target_pos;
  };
  const std::vector<Case> cases = {
      {"emoji with its skin tone", "\U0001F44D\U0001F3FDok", "go \U0001F44D\U0001F3FDok", 3, 3},
      {"the same emoji without the tone is another unit", "\U0001F44D\U0001F3FDok", "\U0001F44Dok",
       2, 1},
      {"decomposed accent", "cafe\u0301", "le cafe\u0301", 4, 3},
      {"accent missing in the target", "cafe\u0301", "cafe", 3, 0},
      {"CJK name", "微信", "打开微信", 2, 2},
      {"ZWJ sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467x",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467x", 2, 0},
  };
  for (const Case& c : cases) {
    auto m = make(c.query);
    const SeqMatchStats s = m.run(c.target);
    ASSERT_EQ(s.status, SeqMatchStatus::kMatch) << c.why;
    EXPECT_EQ(s.best_units, c.best_units) << c.why;
    EXPECT_EQ(s.first_target_pos, c.first_target_pos) << c.why;
  }
}

TEST(SeqFuzzyMatcher, UnitIdsShareTheCallersInternTable) {
  st::SeqGraphemeIntern intern;
  std::vector<st::SeqUnit> units;
  for (std::string_view g : clusters("o\u0301k\U0001F44D\U0001F3FD"))
    units.push_back(intern.unit_of(g).value());
  EXPECT_EQ(units, (std::vector<st::SeqUnit>{0xFF000000u, U'k', 0xFF000001u}));
  auto m = SeqFuzzyMatcher::create_from_units(units, std::move(intern));
  ASSERT_TRUE(m.has_value());
  const SeqMatchStats s = m->run("xo\u0301k\U0001F44D\U0001F3FD");
  ASSERT_EQ(s.status, SeqMatchStatus::kMatch);
  EXPECT_EQ(s.best_units, 3);
  EXPECT_EQ(s.first_target_pos, 1u);
  EXPECT_FLOAT_EQ(s.coverage, 1.0f);
  EXPECT_EQ(m->coverage().size(), 3u);
}

TEST(SeqFuzzyMatcher, RunsLeaveNoStateBehind) {
  auto m = make("firefox");
  const SeqMatchStats a = m.run("fire fox");
  const std::vector<SeqRange> first(a.ranges.begin(), a.ranges.end());
  (void)m.run("thunderbird");
  EXPECT_EQ(m.run("zzz").status, SeqMatchStatus::kNoMatch);
  for (float c : m.coverage()) EXPECT_EQ(c, 0.0f) << "coverage cleared by a run without a match";
  const SeqMatchStats b = m.run("fire fox");
  EXPECT_EQ(std::vector<SeqRange>(b.ranges.begin(), b.ranges.end()), first);
  EXPECT_EQ(b.best_units, a.best_units);
}

TEST(SeqFuzzyMatcher, PieceOrderPutsLongestEarliestLast) {
  const std::vector<st::SeqPiece> pieces = {{0, 0, 2}, {5, 0, 3}, {9, 0, 3}, {2, 0, 2}};
  std::vector<uint32_t> idx = {0, 1, 2, 3};
  std::sort(idx.begin(), idx.end(),
            [&](uint32_t a, uint32_t b) { return SeqFuzzyMatcher::piece_order(pieces, a, b); });
  EXPECT_EQ(idx, (std::vector<uint32_t>{3, 0, 2, 1}));
}

// ---------------------------------------------------------------------------------------
// Brute force: the automaton against plain substring search

// Follows `w` from the root the way a run does and reports how many of its last units the
// final state guarantees, or -1 when a transition is missing. Checks on the way that the
// guaranteed units equal the query units they stand for.
int follow(const SeqFuzzyMatcher& m, const std::vector<st::SeqUnit>& w) {
  const auto q = m.units();
  st::NdIdx node = 0;
  int len = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const auto step = m.step(node, w[i]);
    if (!step) return -1;
    if (node == 0) {
      len = step->pos - step->start + 1;
    } else if (step->aliased) {
      len = std::min(len, step->pos - step->start) + 1;
    } else {
      ++len;
    }
    node = step->node;
    for (int k = 0; k < len; ++k) {
      EXPECT_EQ(w[i - k], q[step->pos - k]) << "a state claims units the input does not have";
      if (w[i - k] != q[step->pos - k]) return -2;
    }
  }
  return len;
}

bool is_substring(std::span<const st::SeqUnit> q, const std::vector<st::SeqUnit>& w) {
  return std::search(q.begin(), q.end(), w.begin(), w.end()) != q.end();
}

// Every substring of the query can be followed from the root; the units a state vouches
// for always equal the query units it names, so only a substring is ever claimed whole.
// (A state may vouch for less than the whole input: after a repeat the automaton keeps
// one continuation, and the run settles the rest into separate pieces.)
TEST(SeqFuzzyMatcher, AutomatonFollowsExactlyTheQuerySubstrings) {
  std::mt19937 rng(20240607);
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = 2 + static_cast<int>(rng() % 3);
    std::vector<st::SeqUnit> query(1 + rng() % 9);
    for (auto& u : query) u = 'a' + rng() % alphabet;
    auto m = SeqFuzzyMatcher::create_from_units(query, {});
    ASSERT_TRUE(m.has_value());
    const std::string qtext(query.begin(), query.end());
    for (int t = 0; t < 40; ++t) {
      std::vector<st::SeqUnit> w(1 + rng() % query.size());
      for (auto& u : w) u = 'a' + rng() % alphabet;
      const std::string wtext(w.begin(), w.end());
      const int got = follow(*m, w);
      ASSERT_NE(got, -2) << "query " << qtext << " input " << wtext;
      if (is_substring(query, w)) {
        ASSERT_GE(got, 1) << "query " << qtext << " input " << wtext << " not followed";
      } else {
        ASSERT_LT(got, static_cast<int>(w.size())) << "query " << qtext << " input " << wtext;
      }
    }
    // All substrings, not only the random ones.
    for (size_t a = 0; a < query.size(); ++a)
      for (size_t b = a + 1; b <= query.size(); ++b)
        ASSERT_GE(follow(*m, std::vector<st::SeqUnit>(query.begin() + a, query.begin() + b)), 1)
            << qtext << " " << a << ".." << b;
  }
}

// Pieces and ranges claim only units that match, in random texts over small alphabets;
// long queries of few letters also take the path without LCE tables.
// Checks that the last run of `m` over `target` claims only units it shares with `query`.
void check_claims(SeqFuzzyMatcher& m, const std::string& query, const std::string& target) {
  const SeqMatchStats s = m.run(target);
  ASSERT_NE(s.status, SeqMatchStatus::kError);
  for (const st::SeqPiece& p : m.pieces())
    ASSERT_EQ(target.substr(p.target_start, p.len()), query.substr(p.query_start, p.len()))
        << query << " / " << target << ": " << p.to_string();
  if (s.status == SeqMatchStatus::kNoMatch) return;
  uint64_t prev = 0;
  for (const SeqRange& r : s.ranges) {
    ASSERT_GE(r.target_start, prev) << "ranges sorted by target start";
    prev = r.target_start;
    ASSERT_LT(r.chain, s.chain_count);
    ASSERT_LE(r.target_end(), target.size());
    ASSERT_EQ(target.substr(r.target_start, r.len()), query.substr(r.query_start, r.len()))
        << query << " / " << target << ": " << r.to_string();
  }
  EXPECT_GE(s.coverage, 0.0f);
  EXPECT_LE(s.coverage, 1.0f);
}

TEST(SeqFuzzyMatcher, EveryPieceAndRangeIsACommonSubstring) {
  std::mt19937 rng(77);
  auto check = [](const std::string& query, const std::string& target) {
    auto m = make(query);
    check_claims(m, query, target);
  };
  // A repeat reached along another path than the one that built its transition.
  check("ccababba", "bddacabb");
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = 2 + static_cast<int>(rng() % 4);
    std::string query(1 + rng() % (round % 3 == 0 ? 24 : 10), 'a'), target(rng() % 30, 'a');
    for (auto& c : query) c = static_cast<char>('a' + rng() % alphabet);
    for (auto& c : target) c = static_cast<char>('a' + rng() % (alphabet + 1));
    check(query, target);
    if (HasFatalFailure()) return;
  }
}

// Pasted queries of up to 65,535 units: the repeats of few distinct units once made the
// build cubic in the length (minutes for the longest). It is bounded now, and the runs
// still claim only what matches; a text found whole in the query is still a match where
// the query is not a random string of three letters, the worst case for the bound.
TEST(SeqFuzzyMatcher, LongQueriesBuildQuicklyAndClaimOnlyMatches) {
  std::mt19937 rng(2000);
  std::string three(65535, 'a'), prose;
  for (auto& c : three) c = static_cast<char>('a' + rng() % 3);
  while (prose.size() < 65535) prose += "photo editor, web browser; the quick brown fox. ";
  prose.resize(65535);
  for (const std::string& query : {std::string(65535, 'a'), three, prose}) {
    auto m = make(query);
    ASSERT_EQ(m.query_len(), query.size());
    // A stretch of the query, a name, and text of the same letters.
    check_claims(m, query, query.substr(30000, 40));
    check_claims(m, query, "photo editor");
    check_claims(m, query, "abcabcbbaacb");
    if (HasFatalFailure()) return;
    if (query != three) {
      EXPECT_EQ(m.run(query.substr(1234, 20)).status, SeqMatchStatus::kMatch) << query.substr(0, 9);
    }
  }
}

}  // namespace
