// The matcher against its earlier, slower form (test_support/seq_fuzzy_matcher_reference):
// over the benchmark's names, the search catalogue and seeded random texts, every run gives
// the same statistics, ranges, pieces and per-unit coverage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/app_names.h"
#include "bench/search_catalogue.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"
#include "orblib/utils/sequence_tools/test_support/seq_fuzzy_matcher_reference.h"

namespace {

namespace st = orblib::sequence_tools;
using st::SeqFuzzyMatcher;
using st::reference::SeqFuzzyMatcherReference;

bool same_float(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Why the two runs differ, or empty.
std::string difference(const SeqFuzzyMatcher& fast, const st::SeqMatchStats& a,
                       const SeqFuzzyMatcherReference& ref, const st::SeqMatchStats& b) {
  if (a.status != b.status) return "status";
  if (a.target_len != b.target_len) return "target_len";
  if (a.error.has_value() != b.error.has_value()) return "error presence";
  if (a.error && a.error->message() != b.error->message()) return "error text";
  if (a.status == st::SeqMatchStatus::kMatch) {
    if (a.max_target_gap != b.max_target_gap) return "max_target_gap";
    if (a.sum_target_gap != b.sum_target_gap) return "sum_target_gap";
    if (a.sum_query_gap != b.sum_query_gap) return "sum_query_gap";
    if (a.max_query_gap != b.max_query_gap) return "max_query_gap";
    if (a.first_target_pos != b.first_target_pos) return "first_target_pos";
    if (a.all_chains_units != b.all_chains_units) return "all_chains_units";
    if (a.chain_count != b.chain_count) return "chain_count";
    if (!same_float(a.coverage, b.coverage)) return "coverage";
    if (a.best_anchor_len != b.best_anchor_len) return "best_anchor_len";
    if (a.best_units != b.best_units) return "best_units";
  }
  if (!std::equal(a.ranges.begin(), a.ranges.end(), b.ranges.begin(), b.ranges.end()))
    return "ranges";
  if (!std::equal(fast.pieces().begin(), fast.pieces().end(), ref.pieces().begin(),
                  ref.pieces().end()))
    return "pieces";
  if (!std::equal(fast.coverage().begin(), fast.coverage().end(), ref.coverage().begin(),
                  ref.coverage().end(), same_float))
    return "per-unit coverage";
  return {};
}

// Runs every target through both matchers of `query`; stops at the first difference.
void compare(std::string_view query, const std::vector<std::string>& targets) {
  auto fast = SeqFuzzyMatcher::create(query);
  auto ref = SeqFuzzyMatcherReference::create(query);
  ASSERT_EQ(fast.has_value(), ref.has_value()) << query;
  if (!fast) return;
  for (const std::string& t : targets) {
    const st::SeqMatchStats a = fast->run(t);
    const st::SeqMatchStats b = ref->run(t);
    const std::string why = difference(*fast, a, *ref, b);
    ASSERT_EQ(why, "") << "query \"" << query << "\" target \"" << t << "\"";
  }
}

std::vector<std::string> prefixes(std::string_view full) {
  std::vector<std::string> out;
  std::string p;
  orblib::grapheme::GraphemeSplitter::create()->for_each(full, [&](std::string_view g) {
    p += g;
    out.push_back(p);
  });
  return out;
}

TEST(SeqFuzzyMatcherDiff, BenchmarkNamesAndTheirQueries) {
  const auto names = bench::make_app_names(5000, 20250101);
  for (const auto* full : {"photo editor", "网易云音乐 player🎵 x"})
    for (const std::string& q : prefixes(full)) {
      compare(q, names);
      if (HasFatalFailure()) return;
    }
}

TEST(SeqFuzzyMatcherDiff, SearchCatalogue) {
  const auto names = bench::catalogue_names(bench::make_search_catalogue());
  std::vector<std::string> queries;
  for (const auto* full : {"zhongguo", "zgyh", "weixin", "photo ed", "网易", "wangyiyunyinyue"})
    for (const std::string& q : prefixes(full)) queries.push_back(q);
  // Names as queries: repeats, several words, CJK.
  for (size_t k = 0; k < names.size(); k += 1499) queries.push_back(names[k]);
  for (const std::string& q : queries) {
    compare(q, names);
    if (HasFatalFailure()) return;
  }
}

// Small alphabets make repeats, overlapping pieces and rearranged chains; long queries of
// few letters take the path without LCE tables and the map of transitions; multi-scalar
// graphemes and bytes that are not UTF-8 take the slow units.
TEST(SeqFuzzyMatcherDiff, SeededRandomTexts) {
  std::mt19937 rng(3535);
  const std::vector<std::string> extra = {
      "e\u0301", "\xFF", "\r\n", "微", "\U0001F44D\U0001F3FD", " ", "ü", "\xE4\xB8"};
  auto text = [&](size_t len, int alphabet, bool extras) {
    std::string s;
    for (size_t i = 0; i < len; ++i) {
      if (extras && rng() % 8 == 0) {
        s += extra[rng() % extra.size()];
      } else {
        s += static_cast<char>('a' + rng() % alphabet);
      }
    }
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    const int alphabet = 2 + static_cast<int>(rng() % 5);
    const bool extras = round % 4 == 0;
    const size_t qlen = 1 + rng() % (round % 5 == 0 ? 40 : 13);
    const std::string query = text(qlen, alphabet, extras);
    std::vector<std::string> targets;
    for (int t = 0; t < 60; ++t)
      targets.push_back(text(rng() % (t % 10 == 0 ? 120 : 32), alphabet + 1, extras));
    compare(query, targets);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
