// The sequence fuzzy matcher: how well, and where, a short query occurs in a target text,
// allowing the query's pieces to appear out of place, with gaps, or only in part. Both texts
// are compared as sequences of units, one per extended grapheme cluster; units compare
// exactly, any folding is the caller's business. Built once per query, run once per target.
//
//   auto m = ORB_TRY(SeqFuzzyMatcher::create("firefox"));
//   SeqMatchStats s = m.run("Mozilla Firefox");
//   if (s.status == SeqMatchStatus::kMatch) ... s.best_units, s.ranges ...
//
// The search reads the result under its own names. Field by field:
//   search side                  here
//   FuzzyMatchStats              SeqMatchStats
//     max_gap                      max_target_gap
//     total_gap                    sum_target_gap
//     total_query_gap              sum_query_gap
//     max_query_gap                max_query_gap
//     lead_units                   first_target_pos
//     matched_all_attempts         all_chains_units
//     attempts                     chain_count
//     unit_quality                 coverage
//     longest_run                  best_anchor_len
//     matched_units                best_units
//     state (0 / 2 / 255)          status (SeqMatchStatus), error beside it for 255
//   alignment attempt            accepted chain
//   run (pos, start, end, id)    SeqRange (target_start, query_start, query_end, chain)
//   runs of the result           SeqMatchStats::ranges: all accepted chains, by target start
//   target unit count            SeqMatchStats::target_len
//   per-query-unit quality       SeqFuzzyMatcher::coverage() after a run
//   query unit count             SeqFuzzyMatcher::query_len()
//   new(unit ids, 1.0, 0.33,     SeqFuzzyMatcher::create_from_units(ids, intern table,
//       2, 5, 12)                  SeqFuzzySettings{}) with the table that gave the ids
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/utils/compact_arr_list.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/map_utils/fnv1a.h"
#include "orblib/utils/sequence_tools/fnv_map.h"

namespace orblib::sequence_tools {

// One grapheme reduced to 32 bits: its scalar value, or an interned number for a grapheme
// of several scalars.
using SeqUnit = uint32_t;
// A state of the query automaton; 0 is the root.
using NdIdx = uint32_t;

// The first interned number; the n-th distinct multi-scalar grapheme gets base + n.
inline constexpr SeqUnit kInternedUnitBase = 0xFF000000;
inline constexpr uint32_t kMaxInternedGraphemes = 0xFFFFFF;
// A target's multi-scalar grapheme the query does not hold: equal to no query unit.
inline constexpr SeqUnit kUnknownGraphemeUnit = 0xFFFFFF;

inline constexpr std::string_view kGraphemeCountExceed = "Grapheme count exceed";
inline constexpr std::string_view kNdIdxExceed = "NdIdx exceed";
inline constexpr std::string_view kEmptyTarget = "Empty target";
inline constexpr std::string_view kTargetLenOverflow = "Target len may overflowed";

// Keys of the automaton's maps: the from-node's four little-endian bytes, then the unit's
// (packed as from << 32 | unit); and a node's four bytes.
inline uint64_t transition_hash(uint64_t key) {
  const auto from = static_cast<uint32_t>(key >> 32), unit = static_cast<uint32_t>(key);
  const uint8_t bytes[8] = {static_cast<uint8_t>(from),       static_cast<uint8_t>(from >> 8),
                            static_cast<uint8_t>(from >> 16), static_cast<uint8_t>(from >> 24),
                            static_cast<uint8_t>(unit),       static_cast<uint8_t>(unit >> 8),
                            static_cast<uint8_t>(unit >> 16), static_cast<uint8_t>(unit >> 24)};
  Fnv1a64 h;
  h.write(bytes);
  return h.finish();
}
inline uint64_t node_hash(uint32_t node) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(node), static_cast<uint8_t>(node >> 8),
                            static_cast<uint8_t>(node >> 16), static_cast<uint8_t>(node >> 24)};
  Fnv1a64 h;
  h.write(bytes);
  return h.finish();
}

// A grapheme is either one scalar value or a string of several.
struct CharOrStr {
  bool is_char = false;
  char32_t ch = 0;       // when is_char
  std::string_view str;  // the whole grapheme otherwise
};
// Bytes that are not valid UTF-8 decode as U+FFFD.
CharOrStr char_or_str(std::string_view grapheme);

// The numbers of a query's multi-scalar graphemes, keyed by their UTF-8 bytes. The query
// side interns; targets only look up, so a target's graphemes get the query's numbers.
class SeqGraphemeIntern {
 public:
  // The grapheme's number, taking the next one when it is new; "Grapheme count exceed"
  // once 0xFFFFFF numbers are taken.
  Result<SeqUnit> intern(std::string_view grapheme);
  // The grapheme's number, or kUnknownGraphemeUnit when it was never interned.
  SeqUnit lookup(std::string_view grapheme) const;
  size_t size() const { return entries_.size(); }

  // The unit of one grapheme: its scalar, or an interned number (new ones taken).
  Result<SeqUnit> unit_of(std::string_view grapheme);
  // The same without interning: unknown multi-scalar graphemes give kUnknownGraphemeUnit.
  SeqUnit lookup_unit_of(std::string_view grapheme) const;

 private:
  struct Entry {
    uint64_t hash;
    uint32_t offset;
    uint32_t len;
  };
  static uint64_t hash_of(std::string_view grapheme);
  std::optional<uint32_t> find(std::string_view grapheme, uint64_t hash) const;
  void grow_index();

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // entry + 1 per slot, 0 free; power-of-two size
};

// The settings record. Every construction in the system passes these values.
struct SeqFuzzySettings {
  float piece_cut_factor = 1.0f;
  float query_cut_factor = 0.33f;
  // Stored with the matcher; nothing reads them.
  uint8_t spare_a = 2;
  uint8_t spare_b = 5;
  // Target units allowed between consecutive ranges of a chain.
  uint8_t gap_slack = 12;
};

// Target units from target_start on equal query units query_start to query_end (exclusive).
struct SeqPiece {
  uint64_t target_start = 0;
  uint16_t query_start = 0;
  uint16_t query_end = 0;

  uint16_t len() const { return query_end > query_start ? query_end - query_start : 0; }
  uint64_t target_end() const { return target_start + len(); }
  friend bool operator==(const SeqPiece&, const SeqPiece&) = default;
  std::string to_string() const;
};

// A piece of an accepted chain, with that chain's index.
struct SeqRange {
  uint64_t target_start = 0;
  uint16_t query_start = 0;
  uint16_t query_end = 0;
  uint32_t chain = 0;

  uint16_t len() const { return query_end > query_start ? query_end - query_start : 0; }
  uint64_t target_end() const { return target_start + len(); }
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
  std::string to_string() const;
};

enum class SeqMatchStatus : uint8_t {
  kMatch = 0,
  kNoMatch = 2,  // nothing else in the record is meaningful
  kError = 255,  // `error` holds the failure instead of statistics
};

// One run's result. The figures describe the best chain unless said otherwise.
struct SeqMatchStats {
  uint32_t max_target_gap = 0;    // largest target skip between consecutive ranges
  uint32_t sum_target_gap = 0;    // sum of those skips (saturating)
  uint32_t sum_query_gap = 0;     // sum of the query skips (saturating)
  uint32_t max_query_gap = 0;     // largest query skip
  uint32_t first_target_pos = 0;  // target position where the chain begins
  uint32_t all_chains_units = 0;  // matched units of all accepted chains (saturating)
  uint32_t chain_count = 0;       // accepted chains (saturating)
  float coverage = 0;             // mean per-query-position coverage, 0 to 1
  uint16_t best_anchor_len = 0;   // the chain's longest contiguous range
  uint16_t best_units = 0;        // matched units (saturating)
  SeqMatchStatus status = SeqMatchStatus::kNoMatch;
  // Ranges of all accepted chains by target start; borrowed from the matcher until its
  // next run.
  std::span<const SeqRange> ranges;
  uint64_t target_len = 0;  // units of the target (saturating)
  std::optional<Error> error;
};

class SeqFuzzyMatcher {
 public:
  // Fails with "Empty target" for a query without units, "Target len may overflowed" for
  // one of more than 65,535 units, "Grapheme count exceed" or "NdIdx exceed".
  static Result<SeqFuzzyMatcher> create(std::string_view query, SeqFuzzySettings settings = {});
  // From units the caller made itself with `intern`, which the matcher keeps to number
  // the graphemes of its targets. Fails like `create`.
  static Result<SeqFuzzyMatcher> create_from_units(std::span<const SeqUnit> units,
                                                   SeqGraphemeIntern intern,
                                                   SeqFuzzySettings settings = {});

  // Matches one target. Never fails as a whole: a failure comes back as status kError and
  // leaves the matcher usable. Allocates only when a working buffer outgrows earlier runs.
  SeqMatchStats run(std::string_view target);

  // The pieces the last run found, in target order: common substrings of target and query.
  std::span<const SeqPiece> pieces() const { return pieces_; }
  // Per query position, the coverage the last run recorded (0 to 1).
  std::span<const float> coverage() const { return coverage_; }
  size_t query_len() const { return units_.size(); }
  std::span<const SeqUnit> units() const { return units_; }
  const SeqFuzzySettings& settings() const { return settings_; }

  // Piece i before piece j when it is shorter, or as long and starting later in the target
  // (then by index, so the order is total). The longest, earliest piece sorts last.
  static bool piece_order(std::span<const SeqPiece> pieces, uint32_t i, uint32_t j);

  // Automaton steps as the run takes them, for checks from outside: from `node`, the
  // transition on `unit`. A transition into a node off the main chain comes back already
  // resolved to the main-chain node of its position, with the query position where the
  // matched substring starts.
  struct Step {
    NdIdx node;      // main-chain node reached
    uint16_t pos;    // query position of the unit
    uint16_t start;  // where the substring this step guarantees starts
    bool aliased;    // the to-node lay off the main chain
  };
  std::optional<Step> step(NdIdx node, SeqUnit unit) const;
  size_t transition_count() const { return transitions_.size(); }

 private:
  struct PosInfo {
    uint16_t group;  // 0xFFFF outside any group
    uint16_t index;  // position inside the group
  };
  struct Transition {
    NdIdx to = 0;  // never the root, so 0 marks a free slot
    uint16_t pos = 0;
    uint16_t depth = 0;
    bool occupied() const { return to != 0; }
  };
  struct Alias {
    NdIdx main = 0;  // main-chain nodes are 1..n, so 0 marks a free slot
    uint16_t start = 0;
    bool occupied() const { return main != 0; }
  };
  static uint64_t transition_key(NdIdx from, SeqUnit unit) {
    return (static_cast<uint64_t>(from) << 32) | unit;
  }

  // The chain being grown in phase 2.
  struct Chain {
    size_t first_range = 0;  // its ranges start here in ranges_
    size_t end_range = 0;    // index of the current end range
    uint16_t anchor_len = 0;
    uint16_t units = 0;
    uint32_t max_target_gap = 0;
    uint32_t sum_target_gap = 0;
    uint32_t max_query_gap = 0;
    uint32_t sum_query_gap = 0;
    uint32_t first_target_pos = 0;
    bool rearranged = false;
  };
  enum class Growth : uint8_t { kBackward, kForward };

  SeqFuzzyMatcher() = default;
  Result<void> build(std::span<const SeqUnit> units);
  void build_lookup();
  uint32_t unit_index(SeqUnit u) const {
    if (u < ascii_index_.size()) return ascii_index_[u];
    const auto it = std::lower_bound(wide_units_.begin(), wide_units_.end(), u);
    if (it == wide_units_.end() || *it != u) return kNoIndex;
    return wide_base_ + static_cast<uint32_t>(it - wide_units_.begin());
  }
  const Transition* find_transition(NdIdx node, SeqUnit u) const {
    const uint32_t idx = unit_index(u);
    if (idx == kNoIndex) return nullptr;  // not a query unit: no transition anywhere
    if (dense_.empty()) return transitions_.find(transition_key(node, u));
    const Transition& t = dense_[node * dense_stride_ + idx];
    return t.occupied() ? &t : nullptr;
  }
  // The target's units into tunits_, through the splitter.
  void split_units(std::string_view target);
  // Phase 1 over the target's units (bytes of an ASCII target, or tunits_).
  template <class Unit>
  Result<void> walk(const Unit* units, uint64_t len);
  void find_pieces_one_unit(std::string_view target, uint64_t& target_len);
  Result<void> find_pieces(std::string_view target, uint64_t& target_len);
  Result<void> emit(std::optional<SeqPiece>& pending, uint64_t run_start, uint16_t s, uint16_t p);
  void store_piece(const SeqPiece& piece) {
    if (piece.query_end > piece.query_start) pieces_.push_back(piece);
  }
  Result<SeqMatchStatus> chains(SeqMatchStats& out);
  void grow_backward(Chain& chain, size_t anchor);
  void grow_forward(Chain& chain, size_t anchor);
  // Attaches `range` after the chain's end range unless overlapping ranges outweigh it.
  void attach_range(Chain& chain, Growth growth, SeqRange range, uint64_t target_gap);
  float log_of_half_units(float e) const;
  // anchors_: the pieces in piece_order; `last_end` is the largest end of a piece.
  void sort_anchors(uint64_t last_end);
  void recount(Chain& chain);
  bool covers_used(uint64_t target_start, uint64_t target_end) const;
  void mark_used(uint64_t target_start, uint64_t target_end);

  uint16_t lce_fwd(size_t a, size_t b) const;
  uint16_t lce_back(size_t a, size_t b) const;
  size_t lce_index(size_t group_len, size_t ia, size_t ib) const;
  std::span<const uint16_t> group(size_t g) const { return groups_.item(g); }
  // `scalar` is the grapheme's scalar value when it is one valid scalar, else -1.
  SeqUnit target_unit(std::string_view grapheme, int32_t scalar) const {
    return scalar >= 0 ? static_cast<SeqUnit>(scalar) : intern_.lookup_unit_of(grapheme);
  }

  // Query side, computed once.
  std::vector<SeqUnit> units_;
  std::vector<PosInfo> pos_info_;
  // The repeat groups, in the order of their first positions; members ascending.
  CompactArrList<uint16_t> groups_;
  std::vector<uint16_t> group_last_;
  std::vector<uint16_t> group_first_;
  // One triangular table per group; both empty when absent.
  CompactArrList<uint16_t> lce_back_;
  CompactArrList<uint16_t> lce_fwd_;
  bool has_lce_ = false;
  FnvMap<uint64_t, Transition, &transition_hash> transitions_;
  FnvMap<uint32_t, Alias, &node_hash> node_alias_;
  uint16_t last_pos_ = 0;
  // The run's way into the transitions: each distinct query unit has an index (units
  // below 128 by table, the others by binary search), and while the query is small a
  // (from-node, unit index) table holds every transition; larger queries use the map.
  static constexpr uint32_t kNoIndex = 0xFFFFFFFF;
  static constexpr size_t kMaxDenseEntries = 1 << 14;
  // Steps of the repeat passes a query may take (tens of milliseconds at most, for the
  // largest maps); a query of up to a hundred units takes well under a third of it.
  static constexpr uint64_t kMaxRepeatSteps = 1 << 20;
  std::array<uint32_t, 128> ascii_index_{};
  std::vector<SeqUnit> wide_units_;
  uint32_t wide_base_ = 0;
  std::vector<Transition> dense_;
  size_t dense_stride_ = 0;
  SeqFuzzySettings settings_;
  // The query's part of the cut-off, log of its length, std::log of k / 2 for small k, and
  // per position the number of grouped positions before it.
  float query_cut_ = 0;
  float log_n_ = 0;
  static constexpr size_t kLogTableSize = 512;
  std::array<float, kLogTableSize> log_half_{};
  std::vector<uint16_t> grouped_before_;
  SeqGraphemeIntern intern_;
  std::optional<grapheme::GraphemeSplitter> splitter_;

  // Working buffers, reused from run to run.
  std::vector<SeqUnit> tunits_;  // the target's units
  std::vector<SeqRange> ranges_;
  std::vector<SeqPiece> pieces_;
  std::vector<uint32_t> anchors_;
  std::vector<uint64_t> anchor_keys_;
  std::vector<uint64_t> used_words_;  // one bit per target position from used_base_
  uint64_t used_base_ = 0;
  uint64_t used_bits_ = 0;
  bool pieces_ordered_ = true;  // by target start and end, as phase 1 leaves them
  std::vector<float> coverage_;
  // The span of coverage_ the last run wrote; everything outside it is 0.
  size_t covered_from_ = 0;
  size_t covered_to_ = 0;
};

}  // namespace orblib::sequence_tools
