#include "search_common/fuzzy/fuzzy_score.h"

#include <algorithm>
#include <cmath>

namespace search_common {

namespace st = orblib::sequence_tools;

float fuzzy_score(uint64_t target_units, uint64_t query_units, const FuzzyMatchStats& stats,
                  uint16_t longest_run) {
  const auto a = static_cast<float>(std::max<uint64_t>(target_units, 1));
  const auto q = static_cast<float>(std::max<uint64_t>(query_units, 1));
  // Written so that a NaN quality counts as 0.
  const float h = stats.coverage > 1.0f ? 1.0f : (stats.coverage > 0.0f ? stats.coverage : 0.0f);
  const float quality = h > 0.0f ? 0.3f * h : 0.0f;
  const float w_run = h > 0.0f ? 0.25f : 0.4f;
  const float w_matched = h > 0.0f ? 0.3f : 0.5f;

  const auto m = static_cast<float>(std::max<uint32_t>(stats.chain_count, 1));
  const float excess = std::max((a - q) / m, 1.0f);
  const float run = static_cast<float>(longest_run) / q * w_run;
  const float matched = static_cast<float>(stats.best_units) /
                        ((std::log2(excess) / 10.0f * 0.05f + 1.0f) * q) * w_matched;

  const float b = 3.0f * static_cast<float>(std::max<uint16_t>(5, stats.best_units));
  const float w =
      (2.0f * static_cast<float>(stats.max_target_gap) + static_cast<float>(stats.sum_target_gap)) /
      3.0f;
  const float gap = 0.05f * (1.0f - std::min(w, b) / b);

  const float v = std::log2(std::max(a / q, 2.0f)) * 3.0f * q;
  const float lead = 0.02f * (1.0f - std::min(v, static_cast<float>(stats.first_target_pos)) / v);

  const float extra = 0.03f * static_cast<float>(stats.all_chains_units) / a;
  return (((quality + (run + matched)) + gap) + lead) + extra;
}

void FuzzyMatchRecord::absorb(const FuzzyMatchOffer& offer) {
  if (!(offer.target_score > 0.0f) || !(offer.best_score > 0.0f)) return;
  const size_t n = std::min(unit_quality.size(), offer.best_quality.size());
  for (size_t i = 0; i < n; ++i) {
    if (offer.best_quality[i] > unit_quality[i]) unit_quality[i] = offer.best_quality[i];
  }
  if (empty() || offer.best_score > best_score) {
    best_score = offer.best_score;
    target_units = offer.best_target_units;
    query_units = offer.query_units;
    if (offer.best_stats) stats = *offer.best_stats;
    stats.status = st::SeqMatchStatus::kMatch;
    stats.ranges = {};  // they belong to the matcher's next run
    stats.error.reset();
  }
}

float FuzzyMatchRecord::finish_score() {
  const auto state = stats.status;
  stats.status = st::SeqMatchStatus::kNoMatch;
  if (state == st::SeqMatchStatus::kNoMatch) {
    std::fill(unit_quality.begin(), unit_quality.end(), 0.0f);
    return 0.0f;
  }
  float sum = 0.0f;
  for (const float x : unit_quality) sum += x;
  stats.coverage = unit_quality.empty() ? 0.0f : sum / static_cast<float>(unit_quality.size());
  const float s = fuzzy_score(target_units, query_units, stats, stats.best_anchor_len);
  std::fill(unit_quality.begin(), unit_quality.end(), 0.0f);
  if (s < 0.5f && stats.best_anchor_len < min_longest_run) return 0.0f;
  return s;
}

}  // namespace search_common
