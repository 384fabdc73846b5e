// The pronunciation matcher: how well one target text (an application name, a localized name,
// a window title, a task name) matches the prepared query, and which of its characters to
// highlight. It folds the target, runs the pronunciation-mapped query, feeds the best
// alignment into the item's match record and, for a strong enough match, turns the runs of
// the text that won into byte ranges of the unfolded target.
//
//   // The synchronous path; a lookup that is really pending hands over to the future.
//   if (auto m = PronMatcher::mark_matched_now(search, name)) { ... m->score, m->ranges ... }
//   else { auto f = PronMatcher::mark_matched(&search, std::string(name)); auto r = co_await f; }
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "search_common/search_and_methods/pronunciation_mapped_search.h"
#include "search_common/utils/range_tools.h"

namespace search_common {

// A target's result without a copy: the ranges belong to the search until its next target.
struct PronMatchView {
  float score = 0;
  // False: the target does not match and the caller ignores the score. True with no
  // ranges: a match without highlighting.
  bool matched = false;
  std::span<const ByteRange> ranges;
};

// The same, owning its ranges; no list means no match.
struct PronMatch {
  float score = 0;
  std::optional<std::vector<ByteRange>> ranges;
};

class PronMatcher {
 public:
  // Matches `target` at once, or gives nothing when a provider lookup is really pending;
  // the caller then awaits mark_matched with the same text, which continues from there.
  // After warm-up a call allocates nothing and creates no coroutine frame.
  static std::optional<PronMatchView> mark_matched_now(PronunciationMappedSearch& search,
                                                       std::string_view target);
  // The same as a poll: pending only while a lookup driven with `cx` is pending. Polled
  // again with the same text, it continues; with another, it starts over.
  static orblib::Poll<PronMatchView> poll_mark_matched(PronunciationMappedSearch& search,
                                                       std::string_view target,
                                                       orblib::Context& cx);
  // Awaitable: suspends only while a lookup is pending.
  static orblib::Future<PronMatch> mark_matched(PronunciationMappedSearch* search,
                                                std::string target);

  // The text that won for a matcher on the latest matching target: its mixed text, the
  // mapped text of its best variant, or the folded target for variant 0. Empty after a
  // target that did not match.
  static std::string won_text(PronunciationMappedSearch& search, size_t matcher = 0);
};

// Keeps the runs of the alignment attempts whose value, total − min(gap / 2, total −
// longest), reaches max(1, ln(best) × 1.73718) in single precision, best being the largest
// value as a whole number of at least 1; the others' runs are dropped, the order kept.
// `runs` are the matcher's ranges, attempts told apart by their chain.
void cut_weak_attempts(std::span<const orblib::sequence_tools::SeqRange> runs,
                       std::vector<AttemptTotals>& scratch,
                       std::vector<orblib::sequence_tools::SeqRange>& kept);

// Merges ranges of a further matcher (`news`, in start order) into the collected ones: a new
// range absorbs every collected range that overlaps or touches it and, once it absorbed
// one, the following new ranges that start at or before the joined end.
void merge_ranges(std::span<const ByteRange> collected, std::span<const ByteRange> news,
                  std::vector<ByteRange>& out);

}  // namespace search_common
