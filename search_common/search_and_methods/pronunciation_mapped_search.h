// Pronunciation-mapped search: a Latin-letter query matches a target written in Han
// characters through the characters' pronunciations, and still matches the target's letters
// and digits directly. The target is split into segments (grapheme clusters); each segment's
// candidates come from the provider through a bounded cache; the query is aligned against
// mapped texts in which segments are replaced by candidates, and finally against a mixed text
// that uses, per segment, the best candidate, its initial, or the segment itself.
//
//   auto search = ORB_TRY(PronunciationMappedSearch::prepare("zg", std::move(provider)));
//   // per target, through PronMatcher::mark_matched (search_common/gui/pron_matcher.h)
//
// One search serves every target of one search run, on one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"
#include "search_common/fuzzy/fuzzy_score.h"
#include "search_common/normalize/char_map.h"
#include "search_common/search_and_methods/pronunciation_cache.h"
#include "search_common/search_and_methods/pronunciation_provider.h"
#include "search_common/utils/range_tools.h"

namespace search_common {

class PronMatcher;

// A segment's byte range in the target, its cover in one scoring pass, and whether a match
// began at its first byte.
struct SegmentCover {
  uint32_t start = 0;
  uint32_t end = 0;
  float cover = 0;
  bool started = false;
  friend bool operator==(const SegmentCover&, const SegmentCover&) = default;
};

// One segment of the target: its byte range (end exclusive), its scalar value when it is one
// valid scalar (else -1; the cache's key), and where its candidates lie.
struct Segment {
  uint32_t start = 0;
  uint32_t end = 0;
  int32_t scalar = -1;
  uint32_t cand_first = 0;
  uint32_t cand_count = 0;
};
// A byte range of a mapped text, end exclusive.
struct MappedRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Which text a matcher ran on last.
enum class MatchedText : uint8_t { kNone, kTarget, kChoice, kMixed, kVariant };

// A sequence fuzzy matcher prepared for one form of the query, with its state for the
// current target: per segment unless said otherwise. Flags are bytes, 0 or 1.
struct MappedMatcher {
  explicit MappedMatcher(orblib::sequence_tools::SeqFuzzyMatcher m) : matcher(std::move(m)) {}

  orblib::sequence_tools::SeqFuzzyMatcher matcher;
  std::vector<float> best_cover;            // the best cover over all variants
  std::vector<uint64_t> choice;             // the variant that reached it (0: the segment itself)
  std::vector<uint8_t> best_started;        // whether that cover came from a match at its start
  std::vector<SegmentCover> segment_cover;  // of the latest scoring pass
  std::vector<int64_t> unit_of_segment;     // query unit matched to it in that pass, or -1
  std::vector<float> unit_best;             // per query unit: the coverage factor's input
  std::vector<float> value;                 // match value of the latest pass
  std::vector<uint8_t> use_candidate;       // the mixed text uses the chosen candidate
  std::vector<uint8_t> initial_only;        // ... only its first character
  std::vector<float> best_quality;          // the matcher's per-unit quality at best_score
  FuzzyMatchStats best_stats;
  uint64_t best_variant = 0;
  uint64_t best_target_units = 0;
  float best_variant_score = 0;
  float best_score = 0;
  bool mixed_is_best = false;

  // The statistics of the latest run and the text it ran on; its ranges are the matcher's
  // until its next run.
  FuzzyMatchStats last_stats;
  MatchedText last_text = MatchedText::kNone;
  uint64_t last_variant = 0;

  size_t query_units() const { return matcher.query_len(); }
};

enum class MappedQueryOutcome : uint8_t {
  kScored,       // every matcher scored, matcher_scores() filled
  kNothingToDo,  // a target without segments, or a search without matchers
};

// The totals of one alignment attempt (one chain of the matcher) for the highlighting
// cut-off.
struct AttemptTotals {
  uint32_t total = 0;    // matched units, saturating at 65535
  uint32_t longest = 0;  // its longest run
  uint32_t gap = 0;      // target units skipped between its runs, saturating
  uint64_t last_end = 0;
  bool seen = false;
};

// What PronMatcher keeps in the prepared query: its state between the polls of one target
// and the lists it reuses from target to target.
struct PronMatchScratch {
  enum class Phase : uint8_t { kIdle, kScoring, kHighlight };
  Phase phase = Phase::kIdle;
  std::string target;  // a pending target's text, to know it again
  std::string folded;  // the folded target when folding changed it
  std::string_view scoring_text;
  float score = 0;
  bool matched = false;   // the latest target matched
  std::string hl_folded;  // the target folded again with its offset table
  std::vector<uint32_t> offsets;
  std::vector<ByteRange> collected;
  std::vector<ByteRange> current;
  std::vector<ByteRange> merged;
  std::vector<orblib::sequence_tools::SeqRange> kept;
  std::vector<AttemptTotals> attempts;
};

class PronunciationMappedSearch {
 public:
  // The prepared query of one search run: the query folded with every option, the
  // provider's adjustment of its character map merged into the search's, one matcher over
  // its grapheme units (parameters 1.0, 0.33, 2, 5, 12), a new cache, and a record whose
  // minimum longest run is 2 below 11 units, else 3. Fails with "Empty target", "Target len
  // may overflowed" or "Grapheme count exceed".
  static orblib::Result<PronunciationMappedSearch> prepare(
      std::string_view query, std::unique_ptr<PronunciationProvider> provider);
  // A search without matchers over an already merged character map; add_matcher adds them.
  static orblib::Result<PronunciationMappedSearch> create(
      std::unique_ptr<PronunciationProvider> provider, CharMap char_map);
  // One more matcher over the grapheme units of an already folded form of the query. The
  // record is sized to the first matcher's units.
  orblib::Result<void> add_matcher(std::string_view folded_query);

  PronunciationMappedSearch(PronunciationMappedSearch&&) noexcept;
  PronunciationMappedSearch& operator=(PronunciationMappedSearch&&) noexcept;
  ~PronunciationMappedSearch();

  // The query over one folded target, as a poll: pending only while a provider lookup is
  // really pending (it was driven with `cx` and will wake it). A pending query continues at
  // the next poll; `folded_target` must be the same text, kept alive meanwhile.
  orblib::Poll<orblib::Result<MappedQueryOutcome>> poll_mapped_query(std::string_view folded_target,
                                                                     orblib::Context& cx);
  // Drops a pending query and its lookup.
  void abandon();

  // Fills segments() with the extended grapheme clusters of `text`; returns their count.
  size_t split_query_graphemes(std::string_view text);
  // The mapped text and ranges of `variant`: 0 leaves the text empty and the ranges those of
  // the segments (the target is matched unchanged); v > 0 puts each segment's candidate
  // min(v, count), or the segment itself when it has none. Then the unit starts.
  void build_mapped_text(uint64_t variant, std::string_view target, size_t segment_count);
  // The same from the matcher's choices: without `mixed` every segment its chosen candidate;
  // with it only where use_candidate is set, and only the first character where
  // initial_only is set.
  void build_choice_text(const MappedMatcher& m, std::string_view target, size_t segment_count,
                         bool mixed);
  // The score of one text: the mapped text, or the target itself.
  orblib::Result<float> score_segments(MappedMatcher& m, bool use_mapped, std::string_view target,
                                       size_t segment_count, bool coverage, bool keep_best);
  // Records a run over bytes [b, c) of the matched text whose first query unit is d.
  void mark_segment_coverage(MappedMatcher& m, uint64_t b, uint64_t c, uint64_t d, bool primary);
  // The same for a run over units [first, first + len) of the target itself, whose units
  // are its segments.
  void mark_target_coverage(MappedMatcher& m, uint64_t first, uint64_t len, uint64_t d,
                            bool primary);

  // Where units [first, first + len) of the text last built lie in it, in bytes. The table
  // holds every unit boundary, the text's end included; a start past it maps to 0 and an
  // end past it to the last boundary.
  MappedRange unit_bytes(uint64_t first, uint64_t len) const;

  std::span<MappedMatcher> matchers() { return matchers_; }
  std::span<const MappedMatcher> matchers() const { return matchers_; }
  std::span<const float> matcher_scores() const { return matcher_scores_; }
  FuzzyMatchRecord& record() { return record_; }
  const CharMap& char_map() const { return char_map_; }
  PronunciationCache& cache() { return cache_; }
  PronunciationProvider& provider() { return *provider_; }

  std::span<const Segment> segments() const { return segments_; }
  size_t candidate_count(size_t segment) const { return segments_[segment].cand_count; }
  // Candidate k (1-based) of a segment.
  std::string_view candidate(size_t segment, size_t k) const;
  size_t max_candidates() const { return max_candidates_; }
  std::string_view mapped_text() const { return mapped_text_; }
  std::span<const MappedRange> mapped_ranges() const { return mapped_ranges_; }
  std::span<const uint64_t> unit_starts() const { return unit_starts_; }

  // Off: the full algorithm, without the shortcuts that give the same results (one run for
  // a target without candidates, no second query for the highlighting). For tests.
  void set_shortcuts(bool on) { shortcuts_ = on; }
  bool shortcuts() const { return shortcuts_; }
  // Receives a line for every step of the scoring (segments and candidates, each text with
  // its score and covers, the choices), for explaining a result; none by default.
  void set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

 private:
  friend class PronMatcher;
  struct CandRef {
    uint32_t off;
    uint32_t len;
    bool may_match;    // may hold a query unit
    bool initial_may;  // the same for its first character
  };

  PronunciationMappedSearch(std::unique_ptr<PronunciationProvider> provider, CharMap char_map,
                            orblib::grapheme::GraphemeSplitter splitter);
  // Step 2 of the query, resumable: the candidates of every segment.
  bool gather(orblib::Context& cx);
  void split_and_find(std::string_view text);
  // Whether a piece of text may hold a unit of some matcher's query: false only when every
  // character of it is one that never joins a neighbour (so each is a unit of its own) and
  // none is a query unit.
  bool may_match(std::string_view piece) const;
  bool segment_may_match(const Segment& seg) const;
  void note_query_units(const orblib::sequence_tools::SeqFuzzyMatcher& m);
  void add_candidates(Segment& seg, std::string_view joined);
  orblib::Result<MappedQueryOutcome> score_target();
  void trace_text(const MappedMatcher& m, std::string_view what, float score, bool best);
  void reset_matcher(MappedMatcher& m, size_t n);
  void compute_unit_starts(std::string_view text);
  template <class RangeAt>
  void mark_segments(MappedMatcher& m, size_t lo, size_t hi, uint64_t b, uint64_t c, uint64_t d,
                     bool primary, RangeAt range_at);
  void append_segment_text(size_t i, std::string_view target, uint64_t k, bool initial);
  // Points the pending query at another copy of the same text.
  void retarget(std::string_view folded) { target_ = folded; }

  std::unique_ptr<PronunciationProvider> provider_;
  CharMap char_map_;
  orblib::grapheme::GraphemeSplitter splitter_;
  std::vector<MappedMatcher> matchers_;
  std::vector<float> matcher_scores_;
  FuzzyMatchRecord record_;
  PronunciationCache cache_;
  bool shortcuts_ = true;
  std::function<void(std::string_view)> trace_;

  // The current target.
  std::string_view target_;
  std::vector<Segment> segments_;
  // Units of the queries that are one scalar (others never equal a lone character).
  std::array<uint64_t, 2> query_ascii_{};
  std::vector<char32_t> query_wide_;  // sorted
  // Whether the target or the text last built may hold a query unit; a text that cannot
  // matches nothing, so it is not run.
  bool target_may_match_ = true;
  bool mapped_may_match_ = true;
  std::vector<std::string> candidate_list_;  // handed to the provider
  std::string cand_bytes_;
  std::vector<CandRef> cands_;
  size_t max_candidates_ = 0;
  std::string mapped_text_;
  std::vector<MappedRange> mapped_ranges_;
  std::vector<uint64_t> unit_starts_;
  // Which text mapped_text_ holds.
  MatchedText built_ = MatchedText::kNone;
  const MappedMatcher* built_for_ = nullptr;
  uint64_t built_variant_ = 0;

  // A query between polls.
  bool query_active_ = false;
  size_t gather_next_ = 0;
  bool lookup_active_ = false;
  orblib::FutureDriver<orblib::Result<void>> lookup_;

  PronMatchScratch pm_;
};

// The query over one folded target: completes with kScored (every matcher scored) or
// kNothingToDo, or with a matcher's failure. Suspends only while a lookup is pending.
orblib::Future<orblib::Result<MappedQueryOutcome>> pronunciation_mapped_query(
    PronunciationMappedSearch* search, std::string folded_target);

}  // namespace search_common
