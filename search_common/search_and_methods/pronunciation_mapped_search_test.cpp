// Pronunciation-mapped search: preparing a query, the variants and the mixed text, the
// choice rules, the cache through the provider, and lookups that fail or suspend.
#include "search_common/search_and_methods/pronunciation_mapped_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "search_common/gui/pron_matcher.h"
#include "search_common/normalize/utf8_chars.h"
#include "search_common/test_support/fake_providers.h"

namespace {

using search_common::ColumnProvider;
using search_common::MappedMatcher;
using search_common::MappedQueryOutcome;
using search_common::PronMatcher;
using search_common::PronunciationMappedSearch;
using search_common::test_support::TableProvider;

std::unique_ptr<search_common::PronunciationProvider> column_provider() {
  return std::make_unique<ColumnProvider>(ColumnProvider::open_embedded().value());
}

PronunciationMappedSearch prepare(std::string_view query,
                                  std::unique_ptr<search_common::PronunciationProvider> p) {
  auto s = PronunciationMappedSearch::prepare(query, std::move(p));
  EXPECT_TRUE(s.has_value()) << query << ": " << s.error().message();
  return std::move(*s);
}

// A search over a table provider, keeping a view of the provider.
struct TableSearch {
  TableProvider* provider;
  PronunciationMappedSearch search;
};
TableSearch table_search(std::string_view query,
                         std::map<std::string, std::vector<std::string>> table) {
  auto p = std::make_unique<TableProvider>();
  p->table = std::move(table);
  TableProvider* raw = p.get();
  return TableSearch{raw, prepare(query, std::move(p))};
}

MappedQueryOutcome query(PronunciationMappedSearch& s, std::string folded) {
  auto r = orblib::block_on(search_common::pronunciation_mapped_query(&s, std::move(folded)));
  EXPECT_TRUE(r.has_value());
  return *r;
}

std::string utf8_of(char32_t c) {
  std::string out;
  search_common::utf8::append(out, c);
  return out;
}

// n distinct characters from the supplementary planes.
std::string distinct_units(size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += utf8_of(static_cast<char32_t>(0x20000 + k));
  return out;
}

// ---------------------------------------------------------------------------------------
// Preparing a query

TEST(PronunciationMappedSearch, PrepareFoldsTheQueryAndSizesTheRecord) {
  struct Case {
    std::string query;
    std::string error;  // empty: prepares
    size_t units;
    uint64_t min_longest_run;
  };
  const std::vector<Case> cases = {
      {"", "Empty target", 0, 0},
      {distinct_units(65536), "Target len may overflowed", 0, 0},
      {"ZhongGuo", "", 8, 2},
      {"abcdefghij", "", 10, 2},
      {"abcdefghijk", "", 11, 3},
      {"e\u0301x\U0001F44D\U0001F3FD", "", 3, 2},  // graphemes, not code points
  };
  for (const Case& c : cases) {
    auto s = PronunciationMappedSearch::prepare(c.query, column_provider());
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value()) << c.query.size();
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.query.substr(0, 20) << ": " << s.error().message();
    ASSERT_EQ(s->matchers().size(), 1u);
    EXPECT_EQ(s->matchers()[0].query_units(), c.units);
    EXPECT_EQ(s->record().min_longest_run, c.min_longest_run);
    EXPECT_EQ(s->record().unit_quality.size(), c.units);
    EXPECT_EQ(s->cache().size(), 0u);
  }
}

TEST(PronunciationMappedSearch, TheProviderAdjustsTheMergedCharMap) {
  // A letter switches on variant folding, so 國 and 国 both look up their representative.
  EXPECT_TRUE(prepare("zg", column_provider()).char_map().chinese_variants);
  EXPECT_TRUE(prepare("ZG", column_provider()).char_map().lowercase);
  EXPECT_FALSE(prepare("123", column_provider()).char_map().chinese_variants);
  const auto han = prepare("發", column_provider());
  EXPECT_EQ(han.char_map().map.at(U'發'), U'发') << "a Han query folds its variants";
}

// ---------------------------------------------------------------------------------------
// Variants and the mixed text

TEST(PronunciationMappedSearch, ZgAgainstZhongguoUsesBothInitials) {
  auto s = prepare("zg", column_provider());
  const std::string folded = "中國";  // 国 folds to its representative under the query's map
  ASSERT_EQ(query(s, folded), MappedQueryOutcome::kScored);
  ASSERT_EQ(s.segments().size(), 2u);
  EXPECT_EQ(s.candidate(0, 1), "zhong");
  EXPECT_EQ(s.candidate(1, 1), "guo");
  MappedMatcher& m = s.matchers()[0];
  // Variant 1 is zhongguo: each letter covers the first byte of one segment.
  EXPECT_EQ(m.choice, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(m.best_cover, (std::vector<float>{0.4f, 0.4f}));
  EXPECT_EQ(m.best_started, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(m.use_candidate, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(m.initial_only, (std::vector<uint8_t>{1, 1}));
  EXPECT_TRUE(m.mixed_is_best);

  // The choice text's pass again, for its values: 0.7 x 1/5 + 0.3 and 0.7 x 1/3 + 0.3.
  s.build_choice_text(m, folded, 2, false);
  EXPECT_EQ(s.mapped_text(), "zhongguo");
  ASSERT_TRUE(s.score_segments(m, true, folded, 2, false, false).has_value());
  EXPECT_FLOAT_EQ(m.value[0], 0.44f);
  EXPECT_NEAR(m.value[1], 0.5333f, 1e-4);
  EXPECT_TRUE(m.segment_cover[0].started && m.segment_cover[1].started);

  s.build_choice_text(m, folded, 2, true);
  EXPECT_EQ(s.mapped_text(), "zg");
  const float plain = s.score_segments(m, true, folded, 2, false, false).value();
  const float with_cover = s.score_segments(m, true, folded, 2, true, false).value();
  // Both units map to segments whose best cover is 0.4.
  EXPECT_FLOAT_EQ(with_cover, plain * (1.0f - 0.3f * (1.0f - 0.4f)));
  EXPECT_FLOAT_EQ(s.matcher_scores()[0], std::max(with_cover, m.best_variant_score));
}

TEST(PronunciationMappedSearch, ATargetWithoutCandidatesIsOnlyItself) {
  std::vector<float> scores;
  for (const bool shortcuts : {true, false}) {
    auto s = prepare("zoom", column_provider());
    s.set_shortcuts(shortcuts);
    std::vector<std::string> trace;
    s.set_trace([&](std::string_view line) { trace.emplace_back(line); });
    const std::string folded = "zoom player 2";
    ASSERT_EQ(query(s, folded), MappedQueryOutcome::kScored);
    EXPECT_EQ(s.max_candidates(), 0u);
    MappedMatcher& m = s.matchers()[0];
    EXPECT_TRUE(m.mixed_is_best);
    EXPECT_EQ(m.best_variant, 0u);
    s.build_choice_text(m, folded, s.segments().size(), true);
    EXPECT_EQ(s.mapped_text(), folded);
    scores.push_back(s.matcher_scores()[0]);
    for (const auto& line : trace) EXPECT_FALSE(line.starts_with("variant 1")) << line;
    if (!shortcuts) {
      EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                              [](const std::string& l) { return l.starts_with("variant 0"); }),
                1);
    }
  }
  EXPECT_GT(scores[0], 0.0f);
  EXPECT_EQ(scores[0], scores[1]) << "one run gives what the full algorithm gives";
}

TEST(PronunciationMappedSearch, AVariantPastACountTakesTheLastCandidate) {
  auto [provider, s] = table_search(
      "a3", {{"甲", {"a1", "a2", "a3"}}, {"乙", {"b1", "b2", "b3", "b4", "b5", "b6"}}});
  ASSERT_EQ(query(s, "甲乙丙"), MappedQueryOutcome::kScored);
  EXPECT_EQ(s.max_candidates(), 6u);
  s.build_mapped_text(5, "甲乙丙", 3);
  EXPECT_EQ(s.mapped_text(), "a3b5丙");
  ASSERT_EQ(s.mapped_ranges().size(), 3u);
  EXPECT_EQ(s.mapped_ranges()[1].start, 2u);
  EXPECT_EQ(s.mapped_ranges()[2].end, 7u);
  EXPECT_EQ(std::vector<uint64_t>(s.unit_starts().begin(), s.unit_starts().end()),
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 7}));
  s.build_mapped_text(0, "甲乙丙", 3);
  EXPECT_EQ(s.mapped_text(), "") << "variant 0 matches the target itself";
  EXPECT_EQ(s.mapped_ranges()[2].start, 6u);
}

TEST(PronunciationMappedSearch, EqualCoversKeepTheLowerVariantUnlessOnlyTheNewOneStarted) {
  struct Case {
    const char* why;
    std::vector<std::string> candidates;
    uint64_t choice;
    uint8_t started;
    uint64_t best_variant;
  };
  // Query "ab" over one segment of five-byte candidates: "zabzz" covers 2 of 5 bytes from
  // inside (0.4, not started), "azzzz" its first byte (0.4, started).
  const std::vector<Case> cases = {
      {"a started cover replaces an equal unstarted one", {"zabzz", "azzzz"}, 2, 1, 1},
      {"an unstarted cover never replaces an equal started one", {"azzzz", "zabzz"}, 1, 1, 2},
      {"equal candidates: the lower variant stays", {"abzz", "abzz"}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    auto [provider, s] = table_search("ab", {{"中", c.candidates}});
    ASSERT_EQ(query(s, "中"), MappedQueryOutcome::kScored) << c.why;
    const MappedMatcher& m = s.matchers()[0];
    EXPECT_FLOAT_EQ(m.best_cover[0], c.candidates[0] == "abzz" ? 0.6f : 0.4f) << c.why;
    EXPECT_EQ(m.choice[0], c.choice) << c.why;
    EXPECT_EQ(m.best_started[0], c.started) << c.why;
    EXPECT_EQ(m.best_variant, c.best_variant) << c.why;
  }
}

// ---------------------------------------------------------------------------------------
// The cache, through the provider

TEST(PronunciationMappedSearch, ASegmentIsLookedUpOnceUntilPruned) {
  auto [provider, s] = table_search("zg", {{"中", {"zhong"}}});
  for (const char* t : {"中a", "中b", "a中"}) ASSERT_TRUE(PronMatcher::mark_matched_now(s, t));
  EXPECT_EQ(provider->calls["中"], 1);
  EXPECT_EQ(provider->calls["a"], 1);
  EXPECT_EQ(provider->total_calls, 3);
  // 4096 more segments, one target each: the pass that follows drops 中 (age over 2048).
  for (char32_t k = 0; k < 4096; ++k) (void)PronMatcher::mark_matched_now(s, utf8_of(0x4E01 + k));
  EXPECT_EQ(s.cache().prunes(), 1u);
  EXPECT_LE(s.cache().size(), search_common::PronunciationCache::kCapacity);
  ASSERT_TRUE(PronMatcher::mark_matched_now(s, "中"));
  EXPECT_EQ(provider->calls["中"], 2);
  EXPECT_EQ(provider->calls["a"], 1) << "a was refreshed by a: the pass kept it";
}

TEST(PronunciationMappedSearch, AFailedLookupIsLoggedOnceAndKeepsWhatItGave) {
  auto r = orblib::test_support::run_in_child([] {
    auto p = std::make_unique<TableProvider>();
    p->table = {{"中", {"zhong"}}};
    p->failing = {"中", "\x1b", "\xC2\x9B"};
    TableProvider* provider = p.get();
    auto s = PronunciationMappedSearch::prepare("zg", std::move(p)).value();
    for (const char* t : {"中\x1b\xC2\x9Bg", "中\x1b\xC2\x9Bg"}) {
      const auto m = PronMatcher::mark_matched_now(s, t);
      fmt::print("matched {} calls {}\n", m->matched, provider->total_calls);
    }
  });
  EXPECT_EQ(r.exit_code, 0);
  const std::string warn =
      "WARN  [search_common::search_and_methods::pronunciation_mapped_search] pronunciation "
      "query failed for ";
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = r.out.find(s); at != std::string::npos; at = r.out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(warn + "'中': no reading\n"), 1u) << r.out;
  EXPECT_EQ(count(warn + "'\\u{1b}': no reading\n"), 1u) << r.out;
  EXPECT_EQ(count(warn + "'\\u{9b}': no reading\n"), 1u) << r.out;
  EXPECT_EQ(count("\x1b") + count("\xC2\x9B"), 0u) << "control characters reach no log line";
  // The failed lookup's candidate still maps 中: zg matches through zhong.
  EXPECT_NE(r.out.find("matched true calls 4\nmatched true calls 4\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------------------
// Lookups that suspend

TEST(PronunciationMappedSearch, APendingLookupSuspendsOnlyThatTarget) {
  auto [provider, s] = table_search("zg", {{"中", {"zhong"}}, {"国", {"guo"}}});
  auto [plain_provider, plain] = table_search("zg", {{"中", {"zhong"}}, {"国", {"guo"}}});
  provider->suspend = true;
  EXPECT_FALSE(PronMatcher::mark_matched_now(s, "中国")) << "the lookup of 中 is pending";
  // The future continues the same target: 中 is not asked again.
  const auto m = orblib::block_on(PronMatcher::mark_matched(&s, "中国"));
  const auto want = PronMatcher::mark_matched_now(plain, "中国");
  ASSERT_TRUE(want && want->matched && m.ranges);
  EXPECT_EQ(m.score, want->score);
  EXPECT_EQ(*m.ranges,
            std::vector<search_common::ByteRange>(want->ranges.begin(), want->ranges.end()));
  EXPECT_EQ(provider->calls["中"], 1);
  EXPECT_EQ(provider->calls["国"], 1);
  EXPECT_FLOAT_EQ(s.record().finish_score(), plain.record().finish_score());
  // Warm: no lookup, so no suspension.
  EXPECT_TRUE(PronMatcher::mark_matched_now(s, "国中"));
  // Another target abandons a pending one.
  EXPECT_FALSE(PronMatcher::mark_matched_now(s, "中华"));
  EXPECT_TRUE(PronMatcher::mark_matched_now(s, "国"));
  EXPECT_EQ(orblib::block_on(PronMatcher::mark_matched(&s, "中华")).score,
            PronMatcher::mark_matched_now(plain, "中华")->score);
}

}  // namespace
