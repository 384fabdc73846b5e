// The fuzzy score term by term, the record's absorb and finish, and the score of a real
// matcher run read through the statistics' names.
#include "search_common/fuzzy/fuzzy_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using search_common::fuzzy_score;
using search_common::FuzzyMatchOffer;
using search_common::FuzzyMatchRecord;
using search_common::FuzzyMatchStats;
namespace st = orblib::sequence_tools;

// An exact match of `n` units at the start of an n-unit target.
FuzzyMatchStats exact(uint16_t n) {
  FuzzyMatchStats s;
  s.status = st::SeqMatchStatus::kMatch;
  s.coverage = 1.0f;
  s.chain_count = 1;
  s.best_anchor_len = n;
  s.best_units = n;
  s.all_chains_units = n;
  return s;
}

TEST(FuzzyScore, TermsByHand) {
  struct Case {
    const char* what;
    uint64_t target, query;
    FuzzyMatchStats stats;
    float want;
  };
  auto with = [](FuzzyMatchStats s, auto&& f) {
    f(s);
    return s;
  };
  const Case cases[] = {
      // 0.3 quality + 0.25 run + 0.3 matched + 0.05 gap + 0.02 lead + 0.03 extra.
      {"exact", 5, 5, exact(5), 0.95f},
      {"no quality: heavier weights", 5, 5, with(exact(5), [](auto& s) { s.coverage = 0; }), 1.0f},
      {"quality below 0 counts as 0", 5, 5, with(exact(5), [](auto& s) { s.coverage = -2; }), 1.0f},
      {"quality above 1 counts as 1", 5, 5, with(exact(5), [](auto& s) { s.coverage = 7; }), 0.95f},
      {"NaN quality counts as 0", 5, 5,
       with(exact(5), [](auto& s) { s.coverage = std::numeric_limits<float>::quiet_NaN(); }), 1.0f},
      {"zero units count as one", 0, 0, with(exact(1), [](auto& s) { s.all_chains_units = 1; }),
       0.95f},
      // v = log2(2) * 3 * 5 = 15 < 100: no lead term.
      {"late start", 5, 5, with(exact(5), [](auto& s) { s.first_target_pos = 100; }), 0.93f},
      // w = (2 * 30 + 30) / 3 = 30 >= B = 15: no gap term.
      {"wide gaps", 5, 5, with(exact(5), [](auto& s) { s.max_target_gap = s.sum_target_gap = 30; }),
       0.90f},
      // excess 35: matched 5 / ((log2(35) / 10 * 0.05 + 1) * 5) * 0.3 = 0.292498; lead
      // v = log2(8) * 15 = 45; extra 0.03 * 5 / 40.
      {"long target", 40, 5, exact(5), 0.3f + 0.25f + 0.292498f + 0.05f + 0.02f + 0.00375f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(fuzzy_score(c.target, c.query, c.stats, c.stats.best_anchor_len), c.want, 2e-6)
        << c.what;
  }
  // The exact match adds its terms in the stated order, in single precision.
  EXPECT_EQ(fuzzy_score(5, 5, exact(5), 5), ((((0.3f + (0.25f + 0.3f)) + 0.05f) + 0.02f) + 0.03f));
}

TEST(FuzzyScore, ReadsTheMatchersStatistics) {
  auto m = st::SeqFuzzyMatcher::create("abcde").value();
  const st::SeqMatchStats s = m.run("abcde");
  ASSERT_EQ(s.status, st::SeqMatchStatus::kMatch);
  EXPECT_NEAR(fuzzy_score(s.target_len, m.query_len(), s, s.best_anchor_len), 0.95f, 1e-6);
  const st::SeqMatchStats weak = m.run("xxxxxxxxxxxxxxxxxxxa");
  ASSERT_EQ(weak.status, st::SeqMatchStatus::kMatch);
  EXPECT_LT(fuzzy_score(weak.target_len, m.query_len(), weak, weak.best_anchor_len), 0.5f);
}

FuzzyMatchOffer offer(float score, const std::vector<float>& quality, const FuzzyMatchStats& s,
                      uint64_t target_units) {
  return {score, score, quality, target_units, quality.size(), &s};
}

TEST(FuzzyMatchRecord, AbsorbKeepsTheFirstOfEqualScoresAndIgnoresNaN) {
  FuzzyMatchRecord r(3, 2);
  const FuzzyMatchStats a = exact(3), b = exact(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  r.absorb(offer(0.0f, {1, 1, 1}, a, 3));  // a score of 0 offers nothing
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0, 0, 0}));

  r.absorb(offer(0.6f, {0.5f, nan, 0.2f}, a, 3));
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.target_units, 3u);
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0.5f, 0, 0.2f}));

  r.absorb(offer(0.6f, {0.1f, 0.9f}, b, 9));  // equal score: the earlier target stays
  EXPECT_EQ(r.target_units, 3u);
  EXPECT_EQ(r.stats.best_units, 3u);
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0.5f, 0.9f, 0.2f}));  // qualities still rise

  r.absorb(offer(0.7f, {nan, nan, nan, 1.0f}, b, 9));  // strictly greater replaces
  EXPECT_EQ(r.target_units, 9u);
  EXPECT_EQ(r.best_score, 0.7f);
  EXPECT_EQ(r.stats.best_units, 2u);
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0.5f, 0.9f, 0.2f}));
  EXPECT_TRUE(r.stats.ranges.empty());
}

TEST(FuzzyMatchRecord, FinishScoreEmptiesTheRecordAndAppliesTheMinimumRun) {
  FuzzyMatchRecord r(4, 2);
  EXPECT_EQ(r.finish_score(), 0.0f);  // empty
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0, 0, 0, 0}));

  // A weak match: 10 of 10 units scored with quality 0, longest run 2, 6 matched:
  // 0.08 + 0.3 + 0.05 + 0.02 + 0.03 * 13 / 10 = 0.489.
  FuzzyMatchStats weak;
  weak.status = st::SeqMatchStatus::kMatch;
  weak.best_anchor_len = 2;
  weak.best_units = 6;
  weak.all_chains_units = 13;
  weak.chain_count = 1;
  const std::vector<float> zeros(4, 0.0f);
  struct Case {
    uint64_t min_run;
    float want;
  } cases[] = {{3, 0.0f}, {2, 0.489f}};  // run missed, run met
  for (const auto& c : cases) {
    r.min_longest_run = c.min_run;
    r.absorb(offer(0.3f, zeros, weak, 10));
    r.query_units = 10;
    EXPECT_NEAR(r.finish_score(), c.want, 1e-6) << c.min_run;
    EXPECT_TRUE(r.empty());
  }
  // A score of 0.5 or more needs no run: the exact match finishes at 0.95 whatever the
  // minimum, with the quality taken as the mean of the record's array.
  r.min_longest_run = 100;
  const FuzzyMatchStats e = exact(4);
  r.absorb(offer(0.9f, {1, 1, 1, 1}, e, 4));
  EXPECT_NEAR(r.finish_score(), 0.95f, 1e-6);
  EXPECT_EQ(r.unit_quality, (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(r.finish_score(), 0.0f);
}

}  // namespace
