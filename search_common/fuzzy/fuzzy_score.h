// The fuzzy score that ranks every search result, computed from the statistics of one
// alignment of the sequence fuzzy matcher, and the record that keeps the best alignment of
// one query over the several names of one item.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

namespace search_common {

// The matcher's statistics, read under the search's names through the table in
// seq_fuzzy_matcher.h (max_gap is max_target_gap, longest_run is best_anchor_len, ...).
using FuzzyMatchStats = orblib::sequence_tools::SeqMatchStats;

// In single precision, the terms added in a fixed order; at most 0.95 when the unit
// quality is above 0, at most 1.0 otherwise. Callers pass stats.best_anchor_len as
// `longest_run`.
float fuzzy_score(uint64_t target_units, uint64_t query_units, const FuzzyMatchStats& stats,
                  uint16_t longest_run);

// What a matcher offers the record after one target: the target's score, and the matcher's
// kept (best) alignment so far.
struct FuzzyMatchOffer {
  float target_score = 0;
  float best_score = 0;
  std::span<const float> best_quality;  // per query unit
  uint64_t best_target_units = 0;
  uint64_t query_units = 0;
  const FuzzyMatchStats* best_stats = nullptr;
};

// The best alignment of one query over the targets of one item, finished into the item's
// score; then empty again for the next item.
struct FuzzyMatchRecord {
  std::vector<float> unit_quality;  // per query unit, the maximum over the absorbed targets
  uint64_t target_units = 0;
  uint64_t query_units = 0;
  float best_score = 0;
  FuzzyMatchStats stats;  // status kNoMatch: the record is empty
  // The longest run a weak match (score below 0.5) needs to count.
  uint64_t min_longest_run = 2;

  FuzzyMatchRecord() = default;
  FuzzyMatchRecord(size_t query_unit_count, uint64_t min_run)
      : unit_quality(query_unit_count, 0.0f), min_longest_run(min_run) {}

  bool empty() const { return stats.status == orblib::sequence_tools::SeqMatchStatus::kNoMatch; }

  // Nothing unless both scores are above 0. Raises each quality element to the offer's (a
  // NaN there leaves it), and keeps the offer's alignment when the record is empty or the
  // offer's kept score is strictly greater: on equal scores the earlier target stays.
  void absorb(const FuzzyMatchOffer& offer);

  // The item's score; empties the record first, whatever follows. 0 for an empty record,
  // and for a score below 0.5 whose longest run is below min_longest_run.
  float finish_score();
};

}  // namespace search_common
