#include "search_common/gui/pron_matcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"

namespace search_common {

namespace st = orblib::sequence_tools;

namespace {

constexpr std::string_view kLogTarget = "search_common::gui::pron_matcher";

// Polls that nothing will wake: a lookup found pending here is polled again, with the
// awaiting task's waker, by the future that takes over.
orblib::Context& no_wake_context() {
  static const orblib::Waker none;
  static orblib::Context cx(none);
  return cx;
}

using Phase = PronMatchScratch::Phase;

}  // namespace

void cut_weak_attempts(std::span<const st::SeqRange> runs, std::vector<AttemptTotals>& scratch,
                       std::vector<st::SeqRange>& kept) {
  kept.clear();
  scratch.clear();
  // Chains are numbered from 0 in the order the matcher accepted them.
  for (const st::SeqRange& r : runs) {
    if (r.chain >= scratch.size()) scratch.resize(size_t{r.chain} + 1);
    AttemptTotals& a = scratch[r.chain];
    const uint32_t len = r.len();
    a.total = std::min<uint32_t>(a.total + len, 0xFFFF);
    a.longest = std::max(a.longest, len);
    // The runs come in target order, so consecutive runs of an attempt are in order too.
    if (a.seen && r.target_start > a.last_end) {
      const uint64_t skip = r.target_start - a.last_end;
      a.gap = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{a.gap} + skip, std::numeric_limits<uint32_t>::max()));
    }
    a.last_end = std::max(a.last_end, r.target_end());
    a.seen = true;
  }
  auto value_of = [](const AttemptTotals& a) {
    const auto total = static_cast<float>(a.total);
    return std::max(
        total - std::min(0.5f * static_cast<float>(a.gap), total - static_cast<float>(a.longest)),
        0.0f);
  };
  float best_value = 0.0f;
  for (const AttemptTotals& a : scratch)
    if (a.seen) best_value = std::max(best_value, value_of(a));
  const float best = std::max(1.0f, std::floor(best_value));
  const float cut = std::max(1.0f, std::log(best) * 1.73718f);
  for (const st::SeqRange& r : runs)
    if (value_of(scratch[r.chain]) >= cut) kept.push_back(r);
}

void merge_ranges(std::span<const ByteRange> collected, std::span<const ByteRange> news,
                  std::vector<ByteRange>& out) {
  out.clear();
  size_t ci = 0;
  size_t k = 0;
  while (k < news.size()) {
    ByteRange r = news[k++];
    while (ci < collected.size() && collected[ci].end < r.start) out.push_back(collected[ci++]);
    bool absorbed = false;
    for (bool grew = true; grew;) {
      grew = false;
      while (ci < collected.size() && collected[ci].start <= r.end) {
        r.start = std::min(r.start, collected[ci].start);
        r.end = std::max(r.end, collected[ci].end);
        ++ci;
        absorbed = grew = true;
      }
      if (!absorbed) break;
      while (k < news.size() && news[k].start <= r.end) {
        r.end = std::max(r.end, news[k].end);
        ++k;
        grew = true;
      }
    }
    out.push_back(r);
  }
  out.insert(out.end(), collected.begin() + static_cast<ptrdiff_t>(ci), collected.end());
}

namespace {

// Appends a segment's range of the unfolded target; a segment that two runs reach is listed
// once.
void add_segment(PronMatchScratch& pm, const Segment& seg) {
  const ByteRange r{pm.offsets[seg.start], pm.offsets[seg.end]};
  if (!pm.current.empty() && pm.current.back() == r) return;
  pm.current.push_back(r);
}

}  // namespace

orblib::Poll<PronMatchView> PronMatcher::poll_mark_matched(PronunciationMappedSearch& search,
                                                           std::string_view target,
                                                           orblib::Context& cx) {
  PronMatchScratch& pm = search.pm_;
  if (pm.phase != Phase::kIdle && pm.target != target) {
    search.abandon();
    pm.phase = Phase::kIdle;
  }
  // A pending query keeps the text it matches in our own buffer, so the caller may hand
  // over another copy of the target.
  auto park = [&](std::string_view& text) {
    if (pm.target.data() != target.data()) pm.target.assign(target);
    if (text.data() != pm.folded.data() && text.data() != pm.hl_folded.data()) {
      pm.folded.assign(text);
      text = pm.folded;
      search.retarget(text);
    }
  };

  pm.matched = false;
  if (pm.phase == Phase::kIdle) {
    // Segment offsets are 32-bit.
    if (target.size() >= std::numeric_limits<uint32_t>::max() / 4) return PronMatchView{};
    pm.scoring_text = normalize_target(search.char_map_, target, pm.folded);
    if (search.matchers_.empty()) return PronMatchView{};
    pm.phase = Phase::kScoring;
  }

  if (pm.phase == Phase::kScoring) {
    auto polled = search.poll_mapped_query(pm.scoring_text, cx);
    if (polled.is_pending()) {
      park(pm.scoring_text);
      return orblib::kPending;
    }
    pm.phase = Phase::kIdle;
    const auto outcome = polled.take();
    if (!outcome) {
      ORB_WARN("pinyin mark_matched failed: {}", outcome.error().message());
      return PronMatchView{};
    }
    float score = 0.0f;
    if (*outcome == MappedQueryOutcome::kScored) {
      for (const float s : search.matcher_scores_)
        if (s > score) score = s;  // NaN never is
    }
    const MappedMatcher& first = search.matchers_.front();
    search.record_.absorb(FuzzyMatchOffer{score, first.best_score, first.best_quality,
                                          first.best_target_units, first.query_units(),
                                          &first.best_stats});
    if (!(score > 0.0f) || !(first.best_score > 0.0f) ||
        (score < 0.5f && first.best_stats.best_anchor_len < search.record_.min_longest_run)) {
      return PronMatchView{score, false, {}};
    }
    pm.score = score;

    normalize_target_with_offsets(search.char_map_, target, pm.hl_folded, pm.offsets);
    ORB_ASSERT(pm.offsets.size() == pm.hl_folded.size() + 1,
               "offset table of {} entries for {} folded bytes", pm.offsets.size(),
               pm.hl_folded.size());
    // The second query would repeat the first on the same text: its state is still here.
    if (search.shortcuts_ && pm.scoring_text == pm.hl_folded) {
      search.retarget(pm.hl_folded);
    } else {
      search.abandon();
      pm.phase = Phase::kHighlight;
    }
  }

  if (pm.phase == Phase::kHighlight) {
    std::string_view text = pm.hl_folded;
    auto polled = search.poll_mapped_query(text, cx);
    if (polled.is_pending()) {
      park(text);
      return orblib::kPending;
    }
    pm.phase = Phase::kIdle;
    const auto outcome = polled.take();
    if (!outcome) {
      ORB_WARN("pinyin mark_matched failed: {}", outcome.error().message());
      pm.matched = true;
      return PronMatchView{pm.score, true, {}};
    }
    if (*outcome == MappedQueryOutcome::kNothingToDo) {
      pm.matched = true;
      return PronMatchView{pm.score, true, {}};
    }
  }

  // Ranges of the text that won, matcher by matcher.
  const std::string_view folded = pm.hl_folded;
  const size_t n = search.segments_.size();
  pm.collected.clear();
  for (size_t k = 0; k < search.matchers_.size(); ++k) {
    MappedMatcher& m = search.matchers_[k];
    MatchedText need = MatchedText::kTarget;
    if (m.mixed_is_best) {
      need = MatchedText::kMixed;
    } else if (m.best_variant > 0) {
      need = MatchedText::kVariant;
    }
    // Without candidates every text is the target.
    if (search.shortcuts_ && search.max_candidates_ == 0) need = MatchedText::kTarget;
    bool reuse = false;
    if (search.shortcuts_ && m.last_text == need) {
      reuse = need == MatchedText::kTarget ||
              (need == MatchedText::kMixed && search.built_ == MatchedText::kMixed &&
               search.built_for_ == &m) ||
              (need == MatchedText::kVariant && search.built_ == MatchedText::kVariant &&
               search.built_variant_ == m.best_variant && m.last_variant == m.best_variant);
    }
    if (!reuse) {
      if (need == MatchedText::kMixed) {
        search.build_choice_text(m, folded, n, true);
      } else if (need == MatchedText::kVariant) {
        search.build_mapped_text(m.best_variant, folded, n);
      }
      m.last_stats = m.matcher.run(
          need == MatchedText::kTarget ? folded : std::string_view(search.mapped_text_));
      m.last_text = need;
      m.last_variant = search.built_variant_;
    }
    if (m.last_stats.status != st::SeqMatchStatus::kMatch) continue;  // a failure adds nothing
    cut_weak_attempts(m.last_stats.ranges, pm.attempts, pm.kept);
    pm.current.clear();
    for (const st::SeqRange& r : pm.kept) {
      if (need == MatchedText::kTarget) {
        const uint64_t end = std::min<uint64_t>(r.target_start + r.len(), n);
        for (uint64_t u = r.target_start; u < end; ++u) add_segment(pm, search.segments_[u]);
        continue;
      }
      const MappedRange b = search.unit_bytes(r.target_start, r.len());
      const auto& mr = search.mapped_ranges_;
      auto h = std::partition_point(mr.begin(), mr.end(),
                                    [&](const MappedRange& x) { return x.end <= b.start; });
      for (; h != mr.end() && h->start < b.end; ++h)
        add_segment(pm, search.segments_[static_cast<size_t>(h - mr.begin())]);
    }
    // Copies, not swaps: a swap would trade capacities and make a later target allocate.
    if (k == 0) {
      pm.collected.assign(pm.current.begin(), pm.current.end());
    } else {
      merge_ranges(pm.collected, pm.current, pm.merged);
      pm.collected.assign(pm.merged.begin(), pm.merged.end());
    }
  }
  pm.matched = true;
  return PronMatchView{pm.score, true, pm.collected};
}

std::optional<PronMatchView> PronMatcher::mark_matched_now(PronunciationMappedSearch& search,
                                                           std::string_view target) {
  auto polled = poll_mark_matched(search, target, no_wake_context());
  if (polled.is_pending()) return std::nullopt;
  return polled.take();
}

namespace {

struct MarkLeaf {
  PronunciationMappedSearch* search;
  std::string_view target;
  orblib::Poll<PronMatchView> poll(orblib::Context& cx) {
    return PronMatcher::poll_mark_matched(*search, target, cx);
  }
};

}  // namespace

orblib::Future<PronMatch> PronMatcher::mark_matched(PronunciationMappedSearch* search,
                                                    std::string target) {
  MarkLeaf leaf{search, target};
  const PronMatchView view = co_await leaf;
  PronMatch out{view.score, std::nullopt};
  if (view.matched) out.ranges.emplace(view.ranges.begin(), view.ranges.end());
  co_return out;
}

std::string PronMatcher::won_text(PronunciationMappedSearch& search, size_t matcher) {
  if (matcher >= search.matchers_.size() || !search.pm_.matched) return {};
  const MappedMatcher& m = search.matchers_[matcher];
  const std::string_view folded = search.target_;
  const size_t n = search.segments_.size();
  if (m.mixed_is_best) {
    search.build_choice_text(m, folded, n, true);
  } else if (m.best_variant > 0) {
    search.build_mapped_text(m.best_variant, folded, n);
  } else {
    return std::string(folded);
  }
  return search.mapped_text_;
}

}  // namespace search_common
