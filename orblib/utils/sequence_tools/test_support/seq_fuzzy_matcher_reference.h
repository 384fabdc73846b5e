// The sequence fuzzy matcher as it was before its run was made faster, kept unchanged for
// the differential test: both must give the same statistics, ranges, pieces and coverage
// on every target. Not for use outside tests.
#pragma once

#include "orblib/utils/collections/one_bit_flags.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

namespace orblib::sequence_tools::reference {

class SeqFuzzyMatcherReference {
 public:
  // Fails with "Empty target" for a query without units, "Target len may overflowed" for
  // one of more than 65,535 units, "Grapheme count exceed" or "NdIdx exceed".
  static Result<SeqFuzzyMatcherReference> create(std::string_view query,
                                                 SeqFuzzySettings settings = {});
  // From units the caller made itself with `intern`, which the matcher keeps to number
  // the graphemes of its targets. Fails like `create`.
  static Result<SeqFuzzyMatcherReference> create_from_units(std::span<const SeqUnit> units,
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

  SeqFuzzyMatcherReference() = default;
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
  Result<void> find_pieces(std::string_view target, uint64_t& target_len);
  Result<void> find_pieces_one_unit(std::string_view target, uint64_t& target_len);
  Result<void> emit(std::optional<SeqPiece>& pending, uint64_t run_start, uint16_t s, uint16_t p);
  Result<void> store_piece(const SeqPiece& piece);
  Result<SeqMatchStatus> chains(SeqMatchStats& out);
  Result<void> grow_backward(Chain& chain, size_t anchor);
  Result<void> grow_forward(Chain& chain, size_t anchor);
  // Attaches `range` after the chain's end range unless overlapping ranges outweigh it.
  Result<void> attach_range(Chain& chain, Growth growth, SeqRange range, uint64_t target_gap);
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
  std::array<uint32_t, 128> ascii_index_{};
  std::vector<SeqUnit> wide_units_;
  uint32_t wide_base_ = 0;
  std::vector<Transition> dense_;
  size_t dense_stride_ = 0;
  SeqFuzzySettings settings_;
  SeqGraphemeIntern intern_;
  std::optional<grapheme::GraphemeSplitter> splitter_;

  // Working buffers, reused from run to run.
  std::vector<SeqRange> ranges_;
  std::vector<SeqPiece> pieces_;
  std::vector<uint32_t> anchors_;
  OneBitFlags used_;  // one bit per target position from used_base_
  uint64_t used_base_ = 0;
  bool pieces_ordered_ = true;  // by target start and end, as phase 1 leaves them
  std::vector<float> coverage_;
};

}  // namespace orblib::sequence_tools::reference
