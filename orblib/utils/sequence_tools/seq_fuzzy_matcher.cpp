#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "orblib/common/fatal.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/utils/sequence_tools/common.h"
#include "orblib/utils/sequence_tools/pair_index.h"

namespace orblib::sequence_tools {

namespace {

// Lists up to this long are sorted by insertion, which is quick on the short, mostly
// ordered lists a run sees and never allocates.
constexpr size_t kInsertionSortMax = 20;

// 4 * log10(x), computed the matcher's way.
inline float four_log10(float x) {
  return std::log(x) * 1.73718f;
}

// The same for whole numbers, from a table for the small ones every run needs.
float four_log10_of(uint32_t x) {
  static const auto* table = [] {
    auto* t = new std::array<float, 257>();
    for (uint32_t k = 1; k < t->size(); ++k) (*t)[k] = four_log10(static_cast<float>(k));
    return t;
  }();
  return x < table->size() && x > 0 ? (*table)[x] : four_log10(static_cast<float>(x));
}

template <class T, class Less>
void sort_short(std::span<T> v, Less less) {
  if (v.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < v.size(); ++i) {
      T x = v[i];
      size_t k = i;
      for (; k > 0 && less(x, v[k - 1]); --k) v[k] = v[k - 1];
      v[k] = x;
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

void sort_ranges(std::span<SeqRange> ranges) {
  sort_short(ranges,
             [](const SeqRange& a, const SeqRange& b) { return a.target_start < b.target_start; });
}

inline uint16_t sat_add_u16(uint16_t a, size_t b) {
  return static_cast<uint16_t>(std::min<size_t>(size_t{a} + b, 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Graphemes and their units

CharOrStr char_or_str(std::string_view g) {
  if (g.size() == 1 && static_cast<uint8_t>(g[0]) < 0x80)
    return CharOrStr{true, static_cast<char32_t>(g[0]), g};
  const auto* s = reinterpret_cast<const uint8_t*>(g.data());
  const auto len = static_cast<int32_t>(std::min<size_t>(g.size(), INT32_MAX));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, len, c);
  if (static_cast<size_t>(i) != g.size()) return CharOrStr{false, 0, g};
  return CharOrStr{true, c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), g};
}

uint64_t SeqGraphemeIntern::hash_of(std::string_view g) {
  static constexpr uint8_t kEnd[1] = {0xFF};
  Fnv1a64 h;
  h.write_str(g);
  h.write(kEnd);
  return h.finish();
}

std::optional<uint32_t> SeqGraphemeIntern::find(std::string_view g, uint64_t hash) const {
  if (index_.empty()) return std::nullopt;
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = index_[i];
    if (slot == 0) return std::nullopt;
    const Entry& e = entries_[slot - 1];
    if (e.hash == hash && std::string_view(bytes_).substr(e.offset, e.len) == g) return slot - 1;
  }
}

void SeqGraphemeIntern::grow_index() {
  const size_t cap = std::bit_ceil(std::max<size_t>(entries_.size() * 2, 8));
  index_.assign(cap, 0);
  const size_t mask = cap - 1;
  for (uint32_t k = 0; k < entries_.size(); ++k) {
    size_t i = entries_[k].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = k + 1;
  }
}

Result<SeqUnit> SeqGraphemeIntern::intern(std::string_view g) {
  const uint64_t hash = hash_of(g);
  if (auto k = find(g, hash)) return kInternedUnitBase + *k;
  if (entries_.size() >= kMaxInternedGraphemes) return make_error("{}", kGraphemeCountExceed);
  if (bytes_.size() + g.size() > std::numeric_limits<uint32_t>::max())
    return make_error("{}", kGraphemeCountExceed);
  entries_.push_back(
      Entry{hash, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(g.size())});
  bytes_.append(g);
  if (entries_.size() * 2 > index_.size()) {
    grow_index();
  } else {
    const size_t mask = index_.size() - 1;
    size_t i = hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(entries_.size());
  }
  return kInternedUnitBase + static_cast<uint32_t>(entries_.size() - 1);
}

SeqUnit SeqGraphemeIntern::lookup(std::string_view g) const {
  if (entries_.empty()) return kUnknownGraphemeUnit;
  auto k = find(g, hash_of(g));
  return k ? kInternedUnitBase + *k : kUnknownGraphemeUnit;
}

Result<SeqUnit> SeqGraphemeIntern::unit_of(std::string_view g) {
  const CharOrStr c = char_or_str(g);
  if (c.is_char) return static_cast<SeqUnit>(c.ch);
  return intern(g);
}

SeqUnit SeqGraphemeIntern::lookup_unit_of(std::string_view g) const {
  if (g.size() == 1) return static_cast<uint8_t>(g[0]) < 0x80 ? g[0] : 0xFFFD;
  const CharOrStr c = char_or_str(g);
  return c.is_char ? static_cast<SeqUnit>(c.ch) : lookup(g);
}

std::string SeqPiece::to_string() const {
  return fmt::format("SeqPiece {{ target_start: {}, query_start: {}, query_end: {} }}",
                     target_start, query_start, query_end);
}

std::string SeqRange::to_string() const {
  return fmt::format("SeqRange {{ target_start: {}, query_start: {}, query_end: {}, chain: {} }}",
                     target_start, query_start, query_end, chain);
}

// ---------------------------------------------------------------------------------------
// Construction

Result<SeqFuzzyMatcher> SeqFuzzyMatcher::create(std::string_view query, SeqFuzzySettings settings) {
  auto splitter = ORB_TRY(grapheme::GraphemeSplitter::create());
  SeqGraphemeIntern intern;
  std::vector<SeqUnit> units;
  std::optional<Error> failed;
  splitter.for_each(query, [&](std::string_view g) {
    if (failed) return;
    auto u = intern.unit_of(g);
    if (u) {
      units.push_back(*u);
    } else {
      failed = std::move(u.error());
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  SeqFuzzyMatcher m;
  m.settings_ = settings;
  m.intern_ = std::move(intern);
  m.splitter_.emplace(std::move(splitter));
  ORB_TRY(m.build(units));
  return m;
}

Result<SeqFuzzyMatcher> SeqFuzzyMatcher::create_from_units(std::span<const SeqUnit> units,
                                                           SeqGraphemeIntern intern,
                                                           SeqFuzzySettings settings) {
  SeqFuzzyMatcher m;
  m.settings_ = settings;
  m.intern_ = std::move(intern);
  m.splitter_.emplace(ORB_TRY(grapheme::GraphemeSplitter::create()));
  ORB_TRY(m.build(units));
  return m;
}

Result<void> SeqFuzzyMatcher::build(std::span<const SeqUnit> units) {
  const size_t n = units.size();
  if (n == 0) return make_error("{}", kEmptyTarget);
  if (!size_to_u16(n)) return make_error("{}", kTargetLenOverflow);
  units_.assign(units.begin(), units.end());
  last_pos_ = static_cast<uint16_t>(n - 1);

  // Main-chain node of position k is k + 1; every other node lies off the chain and has an
  // alias. The node lists of the positions matter only through the latest substring start
  // of their off-chain nodes, which decides whether a position takes part in a pass.
  uint64_t next_node = 1;
  auto new_node = [&]() -> Result<NdIdx> {
    if (next_node > std::numeric_limits<NdIdx>::max()) return make_error("{}", kNdIdxExceed);
    return static_cast<NdIdx>(next_node++);
  };
  std::vector<int32_t> listed_start(n, -1);
  transitions_.reserve(std::min<size_t>(n, 256));

  NdIdx prev = 0;
  for (size_t k = 0; k < n; ++k) {
    const NdIdx node = ORB_TRY(new_node());
    transitions_.insert(transition_key(prev, units_[k]),
                        Transition{node, static_cast<uint16_t>(k), static_cast<uint16_t>(k + 1)});
    prev = node;
  }
  for (size_t k = 1; k < n; ++k) {
    if (transitions_.find(transition_key(0, units_[k])) != nullptr) continue;
    const NdIdx m = ORB_TRY(new_node());
    transitions_.insert(transition_key(0, units_[k]), Transition{m, static_cast<uint16_t>(k), 1});
    node_alias_.insert(m, Alias{static_cast<NdIdx>(k + 1), static_cast<uint16_t>(k)});
    listed_start[k] = std::max<int32_t>(listed_start[k], static_cast<int32_t>(k));
  }

  // Repeat groups, in the order of their first position.
  pos_info_.assign(n, PosInfo{0xFFFF, 0});
  group_first_.assign(n, static_cast<uint16_t>(n));
  group_last_.assign(n, static_cast<uint16_t>(n));
  {
    std::vector<uint16_t> order(n);
    std::iota(order.begin(), order.end(), uint16_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint16_t a, uint16_t b) { return units_[a] < units_[b]; });
    struct Span {
      uint16_t first;
      size_t begin, end;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && units_[order[j]] == units_[order[i]]) ++j;
      if (j - i >= 2) spans.push_back(Span{order[i], i, j});
      i = j;
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.first < b.first; });
    std::vector<uint16_t> members;
    for (size_t g = 0; g < spans.size(); ++g) {
      const Span& sp = spans[g];
      const uint16_t first = order[sp.begin];
      const uint16_t last = order[sp.end - 1];
      members.clear();
      for (size_t i = sp.begin; i < sp.end; ++i) {
        const uint16_t pos = order[i];
        pos_info_[pos] = PosInfo{static_cast<uint16_t>(g), static_cast<uint16_t>(i - sp.begin)};
        group_first_[pos] = first;
        group_last_[pos] = last;
        members.push_back(pos);
      }
      groups_.push(members);
    }
  }
  const size_t group_count = groups_.len();

  // Repeated units: the nodes of position b continue with what follows the same unit at
  // position a. Every node of b starts from b's main-chain node, so the walks of one pair
  // all take the same path and only the first can add a transition; the pair is walked
  // once when any node of b takes part.
  // The passes cost pairs of a group times the walks' lengths, cubic in a long query of
  // few distinct units; past a budget of steps no more transitions are added. The
  // automaton then finds shorter pieces in such a query, never a wrong one.
  std::vector<size_t> run_start(n, 0);
  for (size_t b = 1; b < n; ++b) run_start[b] = units_[b] == units_[b - 1] ? run_start[b - 1] : b;
  uint64_t steps = 0;
  for (bool added = true; added && steps < kMaxRepeatSteps;) {
    added = false;
    for (size_t a = 0; a < n && steps < kMaxRepeatSteps; ++a) {
      if (pos_info_[a].group == 0xFFFF) continue;
      for (const uint16_t b : group(pos_info_[a].group)) {
        if (++steps > kMaxRepeatSteps) break;
        if (b == a) continue;
        const auto floor = static_cast<int64_t>(b) - 1;
        const bool takes_part = static_cast<int64_t>(run_start[b]) >= floor ||
                                static_cast<int64_t>(listed_start[b]) >= floor;
        if (!takes_part) continue;
        NdIdx cur = static_cast<NdIdx>(b + 1);
        size_t q = a + 1;
        for (; q < n; ++q, ++steps) {
          const Transition* t = transitions_.find(transition_key(cur, units_[q]));
          if (t == nullptr) break;
          const Alias* al = node_alias_.find(t->to);
          cur = al != nullptr ? al->main : t->to;
        }
        if (q == n) continue;
        // The walk vouches for units a..q only along its own path; a run can reach `cur`
        // along another one, with nothing but the query before cur's position behind it.
        // The depth keeps to what both paths share, so every piece a run claims matches.
        const size_t at = cur - 1;
        size_t shared = 0;
        while (shared < q - a && shared <= at && units_[at - shared] == units_[q - 1 - shared])
          ++shared;
        steps += shared;
        const size_t depth = shared + 1;
        const size_t start = q + 1 - depth;
        const NdIdx m = ORB_TRY(new_node());
        transitions_.insert(transition_key(cur, units_[q]),
                            Transition{m, static_cast<uint16_t>(q), static_cast<uint16_t>(depth)});
        node_alias_.insert(m, Alias{static_cast<NdIdx>(q + 1), static_cast<uint16_t>(start)});
        listed_start[q] = std::max<int32_t>(listed_start[q], static_cast<int32_t>(start));
        added = true;
      }
    }
  }
  transitions_.shrink_to_fit();
  node_alias_.shrink_to_fit();
  build_lookup();

  // LCE tables, unless the groups hold too many pairs.
  uint64_t pairs = 0;
  for (size_t g = 0; g < group_count; ++g) {
    const uint64_t m = group(g).size();
    pairs += m * (m - 1) / 2;
  }
  has_lce_ = pairs < 65 || pairs <= 2 * uint64_t{n};
  if (has_lce_) {
    // Each pair's extension follows from the pair one position on (both positions of a
    // matching pair share a group), so the tables are filled from the end for the forward
    // extension and from the start for the backward one, one step per pair.
    std::vector<uint16_t> flat_fwd, flat_back;
    std::vector<size_t> offset(group_count + 1, 0);
    for (size_t g = 0; g < group_count; ++g) {
      const size_t m = group(g).size();
      offset[g + 1] = offset[g] + m * (m - 1) / 2;
    }
    flat_fwd.assign(offset[group_count], 0);
    flat_back.assign(offset[group_count], 0);
    auto slot = [&](size_t pa, size_t pb) {
      const size_t g = pos_info_[pa].group;
      return offset[g] + lce_index(group(g).size(), pos_info_[pa].index, pos_info_[pb].index);
    };
    // Pairs (pa, pb) with pa < pb, by pa; members ascend, so a group's pairs of one pa
    // are its later members.
    for (size_t pa = n; pa-- > 0;) {
      if (pos_info_[pa].group == 0xFFFF) continue;
      const auto members = group(pos_info_[pa].group);
      for (size_t ib = pos_info_[pa].index + 1; ib < members.size(); ++ib) {
        const size_t pb = members[ib];
        const bool next = pb + 1 < n && units_[pa + 1] == units_[pb + 1];
        flat_fwd[slot(pa, pb)] =
            static_cast<uint16_t>(1 + (next ? flat_fwd[slot(pa + 1, pb + 1)] : 0));
      }
    }
    for (size_t pa = 0; pa < n; ++pa) {
      if (pos_info_[pa].group == 0xFFFF) continue;
      const auto members = group(pos_info_[pa].group);
      for (size_t ib = pos_info_[pa].index + 1; ib < members.size(); ++ib) {
        const size_t pb = members[ib];
        const bool prev = pa > 0 && units_[pa - 1] == units_[pb - 1];
        flat_back[slot(pa, pb)] =
            prev ? static_cast<uint16_t>(1 + flat_back[slot(pa - 1, pb - 1)]) : 0;
      }
    }
    for (size_t g = 0; g < group_count; ++g) {
      lce_fwd_.push(std::span(flat_fwd).subspan(offset[g], offset[g + 1] - offset[g]));
      lce_back_.push(std::span(flat_back).subspan(offset[g], offset[g + 1] - offset[g]));
    }
  }

  coverage_.assign(n, 0.0f);
  // What every run needs of the query: its part of the cut-off, log(n), and which
  // positions lie in a repeat group (a count before each position).
  query_cut_ = settings_.query_cut_factor * std::max(1.0f, four_log10_of(static_cast<uint32_t>(n)));
  log_n_ = std::log(static_cast<float>(n));
  for (size_t k = 0; k < kLogTableSize; ++k) log_half_[k] = std::log(static_cast<float>(k) * 0.5f);
  grouped_before_.assign(n + 1, 0);
  for (size_t k = 0; k < n; ++k)
    grouped_before_[k + 1] = grouped_before_[k] + (pos_info_[k].group != 0xFFFF ? 1 : 0);
  return {};
}

void SeqFuzzyMatcher::build_lookup() {
  const size_t n = units_.size();
  ascii_index_.fill(kNoIndex);
  wide_units_.clear();
  for (const SeqUnit u : units_) {
    if (u < ascii_index_.size()) {
      ascii_index_[u] = 0;
    } else {
      wide_units_.push_back(u);
    }
  }
  std::sort(wide_units_.begin(), wide_units_.end());
  wide_units_.erase(std::unique(wide_units_.begin(), wide_units_.end()), wide_units_.end());
  uint32_t next = 0;
  for (auto& k : ascii_index_)
    if (k != kNoIndex) k = next++;
  wide_base_ = next;
  const size_t distinct = next + wide_units_.size();

  // The run reads an alias off its transition: main-chain node pos + 1, start pos + 1 -
  // depth.
  transitions_.for_each([&](uint64_t, const Transition& t) {
    if (t.to <= n) return;
    const Alias* al = node_alias_.find(t.to);
    ORB_ASSERT(al != nullptr && al->main == t.pos + 1u && al->start + t.depth == t.pos + 1,
               "alias of node {} disagrees with its transition", t.to);
  });

  // Every transition leaves the root or a main-chain node, so a (node, unit index) table
  // holds them all when it is small enough.
  dense_.clear();
  dense_stride_ = distinct;
  if ((n + 1) * distinct > kMaxDenseEntries) return;
  dense_.assign((n + 1) * distinct, Transition{});
  transitions_.for_each([&](uint64_t key, const Transition& t) {
    const auto from = static_cast<NdIdx>(key >> 32);
    const uint32_t idx = unit_index(static_cast<SeqUnit>(key));
    ORB_ASSERT(from <= n && idx != kNoIndex, "transition from node {} off the table", from);
    dense_[from * dense_stride_ + idx] = t;
  });
}

size_t SeqFuzzyMatcher::lce_index(size_t m, size_t ia, size_t ib) const {
  return pair_index(m, m * (m - 1) / 2, ia, ib);
}

uint16_t SeqFuzzyMatcher::lce_fwd(size_t a, size_t b) const {
  const size_t g = pos_info_[a].group;
  return lce_fwd_.item(g)[lce_index(group(g).size(), pos_info_[a].index, pos_info_[b].index)];
}

uint16_t SeqFuzzyMatcher::lce_back(size_t a, size_t b) const {
  const size_t g = pos_info_[a].group;
  return lce_back_.item(g)[lce_index(group(g).size(), pos_info_[a].index, pos_info_[b].index)];
}

std::optional<SeqFuzzyMatcher::Step> SeqFuzzyMatcher::step(NdIdx node, SeqUnit unit) const {
  const Transition* t = transitions_.find(transition_key(node, unit));
  if (t == nullptr) return std::nullopt;
  if (t->to <= units_.size()) {
    return Step{t->to, t->pos, static_cast<uint16_t>(t->pos + 1 - t->depth), false};
  }
  const Alias* al = node_alias_.find(t->to);
  ORB_ASSERT(al != nullptr, "node {} off the main chain without an alias", t->to);
  return Step{al->main, t->pos, al->start, true};
}

bool SeqFuzzyMatcher::piece_order(std::span<const SeqPiece> pieces, uint32_t i, uint32_t j) {
  const SeqPiece& a = pieces[i];
  const SeqPiece& b = pieces[j];
  if (a.len() != b.len()) return a.len() < b.len();
  if (a.target_start != b.target_start) return a.target_start > b.target_start;
  return i < j;
}

// ---------------------------------------------------------------------------------------
// Run, phase 1: the pieces

// The narrowings of common.h are out of line and build errors; the run checks inline and
// calls them only for a value that does not fit, so the failure reads and logs the same.
#define ORB_U16_LEN(var, expr)                                         \
  const size_t var##_wide = (expr);                                    \
  if (var##_wide > 0xFFFF) [[unlikely]]                                \
    return std::unexpected(std::move(to_u16_len(var##_wide).error())); \
  const auto var = static_cast<uint16_t>(var##_wide)

inline Result<void> SeqFuzzyMatcher::emit(std::optional<SeqPiece>& pending, uint64_t run_start,
                                          uint16_t s, uint16_t p) {
  ORB_U16_LEN(run_len, size_t{p} - s + 1);
  ORB_U16_LEN(run_end, size_t{p} + 1);
  SeqPiece run{run_start, s, run_end};
  if (pending) {
    SeqPiece& pend = *pending;
    if (pend.target_end() > run.target_start) {
      const uint64_t overlap = pend.target_end() - run.target_start;
      if (pend.len() < run_len) {
        pend.query_end -= static_cast<uint16_t>(std::min<uint64_t>(overlap, pend.len()));
      } else {
        const auto cut = static_cast<uint16_t>(std::min<uint64_t>(overlap, run_len));
        run.target_start += cut;
        run.query_start += cut;
      }
    }
    store_piece(pend);
    pending.reset();
  }
  store_piece(run);
  return {};
}

namespace {

// Whether `text` is ASCII without CR, eight bytes at a time: then every byte is one unit,
// since every boundary rule that joins characters needs one outside ASCII, or CR before LF.
bool plain_ascii(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  uint64_t bad = 0;
  auto check = [&](uint64_t w, uint64_t valid) {
    const uint64_t x = w ^ 0x0D0D0D0D0D0D0D0Dull;  // a zero byte where w holds CR
    bad |= (w | ((x - 0x0101010101010101ull) & ~x)) & valid;
  };
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    check(w, 0x8080808080808080ull);
  }
  if (i < len) {
    uint64_t w = 0;
    std::memcpy(&w, b + i, len - i);
    check(w, 0x8080808080808080ull >> (8 * (8 - (len - i))));
  }
  return bad == 0;
}

}  // namespace

// Kept apart from their callers, so the splitter's inline paths stay inline.
void SeqFuzzyMatcher::split_units(std::string_view target) {
  splitter_->for_each_scalar(target, [&](std::string_view g, int32_t scalar) {
    tunits_.push_back(target_unit(g, scalar));
  });
}

void SeqFuzzyMatcher::find_pieces_one_unit(std::string_view target, uint64_t& target_len) {
  // Every occurrence is a piece, counted as the units go by.
  const SeqUnit only = units_[0];
  uint64_t i = 0;
  splitter_->for_each_scalar(target, [&](std::string_view g, int32_t scalar) {
    if (target_unit(g, scalar) == only) pieces_.push_back(SeqPiece{i, 0, 1});
    ++i;
  });
  target_len = i;
}

Result<void> SeqFuzzyMatcher::find_pieces(std::string_view target, uint64_t& target_len) {
  if (transitions_.size() == 1) {
    find_pieces_one_unit(target, target_len);
    return {};
  }
  // ASCII without CR: the bytes are the units.
  if (plain_ascii(target)) {
    target_len = target.size();
    return walk(reinterpret_cast<const unsigned char*>(target.data()), target.size());
  }
  tunits_.clear();
  split_units(target);
  target_len = tunits_.size();
  return walk(tunits_.data(), tunits_.size());
}

template <class Unit>
Result<void> SeqFuzzyMatcher::walk(const Unit* tu, uint64_t len) {
  const size_t n = units_.size();

  // The run: target units run_start..i-1 match query units s..p, one for one.
  NdIdx node = 0;
  uint16_t s = 0, p = 0;
  uint64_t run_start = 0;
  std::optional<SeqPiece> pending;

  for (uint64_t i = 0; i < len; ++i) {
    const SeqUnit u = tu[i];  // a byte widens to its scalar
    // Not a query unit: no transition anywhere, the run (if any) ends here.
    const uint32_t idx = unit_index(u);
    for (;;) {
      const bool at_root = node == 0;
      const Transition* t = nullptr;
      if (idx != kNoIndex && (at_root || !(s == 0 && p == last_pos_))) {
        if (dense_.empty()) {
          t = transitions_.find(transition_key(node, u));
        } else {
          const Transition& d = dense_[node * dense_stride_ + idx];
          t = d.occupied() ? &d : nullptr;
        }
      }
      if (t == nullptr) {
        if (at_root) break;
        ORB_TRY(emit(pending, run_start, s, p));
        node = 0;
        continue;  // the same unit again, from the root
      }
      if (t->to <= n) {
        // Main chain: the run grows by one unit.
        if (at_root) {
          s = t->pos;
          run_start = i;
        }
        node = t->to;
        p = t->pos;
        break;
      }
      // Off the main chain: the alias names the main-chain node of the same position and
      // the start of the substring the transition's depth vouches for (checked against the
      // alias map when the matcher was built).
      const uint16_t p2 = t->pos;
      const auto s2 = static_cast<uint16_t>(t->pos + 1 - t->depth);
      const auto main_node = static_cast<NdIdx>(t->pos + 1);
      if (at_root) {
        s = s2;
        run_start = i;
        node = main_node;
        p = p2;
        break;
      }
      // Off the main chain mid-run: only the last p2 - s2 units before this one still map
      // onto the query, so the run restarts there and the run so far is settled.
      const uint64_t run_len = size_t{p} - s + 1;
      const uint64_t old_start = i - run_len;
      const uint64_t reach = size_t{p2} - s2;
      uint64_t start = std::max(reach <= i ? i - reach : 0, old_start);
      ORB_U16_LEN(old_end, size_t{p} + 1);
      const SeqPiece old_run{old_start, s, old_end};
      if (!pending) {
        pending = old_run;
      } else if (reach <= i && i - reach < pending->target_end()) {
        // The pending piece stays as it is.
      } else if (pending->len() < run_len) {
        if (pending->target_end() > old_start) {
          const uint64_t keep =
              old_start > pending->target_start ? old_start - pending->target_start : 0;
          pending->query_end = pending->query_start +
                               static_cast<uint16_t>(std::min<uint64_t>(keep, pending->len()));
        }
        store_piece(*pending);
        pending = old_run;
      } else {
        store_piece(*pending);
        const uint64_t pend_end = pending->target_end();
        const uint64_t pend_start = pending->target_start;
        if (pend_end >= i) {
          pending.reset();
        } else {
          const uint64_t from = std::max(pend_end, old_start);
          const size_t skip = from - old_start;
          ORB_U16_LEN(from_q, size_t{s} + skip);
          pending = SeqPiece{from, from_q, old_run.query_end};
        }
        start = std::max(start, pend_start);
      }
      run_start = start;
      node = main_node;
      p = p2;
      ORB_U16_LEN(new_s, size_t{p2} - (i - run_start));
      s = new_s;
      break;
    }
  }
  if (node != 0) return emit(pending, run_start, s, p);
  if (pending) store_piece(*pending);
  return {};
}

#undef ORB_U16_LEN

// ---------------------------------------------------------------------------------------
// Run, phase 2: chains

bool SeqFuzzyMatcher::covers_used(uint64_t start, uint64_t end) const {
  // Positions below the base or past the flags count as unused.
  const uint64_t lo = start > used_base_ ? start - used_base_ : 0;
  const uint64_t hi = std::min<uint64_t>(end > used_base_ ? end - used_base_ : 0, used_bits_);
  if (lo >= hi) return false;
  const size_t first = lo / 64, last = (hi - 1) / 64;
  const uint64_t head = ~uint64_t{0} << (lo % 64);
  const uint64_t tail = ~uint64_t{0} >> (63 - (hi - 1) % 64);
  if (first == last) return (used_words_[first] & head & tail) != 0;
  if ((used_words_[first] & head) != 0) return true;
  for (size_t w = first + 1; w < last; ++w)
    if (used_words_[w] != 0) return true;
  return (used_words_[last] & tail) != 0;
}

void SeqFuzzyMatcher::mark_used(uint64_t start, uint64_t end) {
  ORB_ASSERT(start >= used_base_ && end - used_base_ <= used_bits_,
             "target range {}..{} outside the used flags from {}", start, end, used_base_);
  for (uint64_t t = start - used_base_; t < end - used_base_; ++t)
    used_words_[t / 64] |= uint64_t{1} << (t % 64);
}

void SeqFuzzyMatcher::recount(Chain& chain) {
  auto rs = std::span(ranges_).subspan(chain.first_range);
  sort_ranges(rs);
  size_t units = 0;
  chain.max_target_gap = chain.sum_target_gap = chain.max_query_gap = chain.sum_query_gap = 0;
  for (size_t k = 0; k < rs.size(); ++k) {
    units += rs[k].len();
    if (k == 0) continue;
    const SeqRange& a = rs[k - 1];
    const SeqRange& b = rs[k];
    const uint32_t qgap = b.query_start > a.query_end ? b.query_start - a.query_end : 0;
    const uint64_t tgap = b.target_start > a.target_end() ? b.target_start - a.target_end() : 0;
    const uint32_t tgap32 = sat_cast<uint32_t>(tgap);
    chain.sum_query_gap = sat_add(chain.sum_query_gap, qgap);
    chain.max_query_gap = std::max(chain.max_query_gap, qgap);
    chain.sum_target_gap = sat_add(chain.sum_target_gap, tgap32);
    chain.max_target_gap = std::max(chain.max_target_gap, tgap32);
  }
  chain.units = static_cast<uint16_t>(std::min<size_t>(units, 0xFFFF));
}

inline void SeqFuzzyMatcher::attach_range(Chain& chain, Growth growth, SeqRange range,
                                          uint64_t target_gap) {
  const size_t n = units_.size();
  const SeqRange end = ranges_[chain.end_range];
  const bool forward = growth == Growth::kForward;

  // Ranges after the end range that overlap the new one in the query count against it.
  float against = 0;
  size_t earliest = ranges_.size();
  for (size_t k = ranges_.size(); k-- > chain.end_range + 1;) {
    const SeqRange& r = ranges_[k];
    if (forward) {
      if (r.query_end <= range.query_start) break;
      if (r.query_start >= range.query_end) continue;
    } else {
      if (r.query_start >= range.query_end) break;
      if (r.query_end <= range.query_start) continue;
    }
    const uint64_t dist = r.target_start > end.target_end() ? r.target_start - end.target_end() : 0;
    against += static_cast<float>(r.len()) - 0.5f * static_cast<float>(dist);
    earliest = k;
  }
  const float worth = static_cast<float>(range.len()) - 0.5f * static_cast<float>(target_gap);
  if (against > worth) return;

  const bool edge_unit = range.len() == 1 && (range.query_end == n || range.query_start == 0);
  if (earliest < ranges_.size()) {
    ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(earliest), ranges_.end());
    chain.rearranged = true;
  } else if (!edge_unit && ranges_.size() > chain.end_range + 1) {
    ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(chain.end_range + 1), ranges_.end());
    chain.rearranged = true;
  }
  ranges_.push_back(range);
  if (!edge_unit) chain.end_range = ranges_.size() - 1;

  // Both gaps fit 32 bits: the target gap was checked against the slack (a u8) and the
  // query gap is below the query length.
  if (target_gap != 0) {
    const auto g = static_cast<uint32_t>(target_gap);
    chain.max_target_gap = std::max(chain.max_target_gap, g);
    chain.sum_target_gap = sat_add(chain.sum_target_gap, g);
  }
  const size_t qgap =
      forward ? (range.query_start > end.query_end ? range.query_start - end.query_end : 0)
              : (end.query_start > range.query_end ? end.query_start - range.query_end : 0);
  if (qgap != 0) {
    const auto g = static_cast<uint32_t>(qgap);
    chain.max_query_gap = std::max(chain.max_query_gap, g);
    chain.sum_query_gap = sat_add(chain.sum_query_gap, g);
  }
  chain.units = sat_add_u16(chain.units, range.len());
}

void SeqFuzzyMatcher::grow_backward(Chain& chain, size_t anchor) {
  const uint32_t index = ranges_[chain.first_range].chain;
  for (size_t k = anchor; k-- > 0;) {
    const SeqRange f = ranges_[chain.end_range];
    if (f.query_start == 0) break;
    const SeqPiece pc = pieces_[k];
    if (covers_used(pc.target_start, pc.target_end())) break;
    // The mirror of forward growth: every piece from here on ends too far before F.
    if (pieces_ordered_ && pc.target_end() + settings_.gap_slack < f.target_start) break;
    const size_t fqs = f.query_start;

    // The best relocation: the same unit at its nearest occurrence before F.
    bool found = false;
    size_t bj = 0, bc = 0, bbl = 0, bfl = 0;
    size_t best_value = 0;
    // Only positions in a repeat group can move.
    const bool grouped = grouped_before_[pc.query_end] != grouped_before_[pc.query_start];
    for (size_t j = pc.query_start; grouped && j < pc.query_end; ++j) {
      if (group_first_[j] >= fqs) continue;
      const auto members = group(pos_info_[j].group);
      const auto it = std::lower_bound(members.begin(), members.end(), fqs);
      const size_t c = *(it - 1);
      if (c == j) continue;
      size_t value, bl = 0, fl = 0;
      if (has_lce_) {
        fl = std::min<size_t>({lce_fwd(j, c), size_t{pc.query_end} - j, fqs - c});
        bl = std::min<size_t>(lce_back(j, c), j - pc.query_start);
        value = c + fl + bl + fl;
      } else {
        value = c + 1;
      }
      if (!found || value > best_value) {
        found = true;
        best_value = value;
        bj = j, bc = c, bbl = bl, bfl = fl;
      }
    }
    std::optional<SeqRange> fitted;
    if (pc.query_start < fqs) {
      fitted = SeqRange{pc.target_start, pc.query_start,
                        static_cast<uint16_t>(std::min<size_t>(pc.query_end, fqs)), index};
    }
    if (found) {
      if (!has_lce_) {
        const size_t bl_limit = std::min(bc, bj - pc.query_start);
        while (bbl < bl_limit && units_[bc - 1 - bbl] == units_[bj - 1 - bbl]) ++bbl;
        const size_t fl_limit = std::min(size_t{pc.query_end} - bj, fqs - bc);
        while (bfl < fl_limit && units_[bc + bfl] == units_[bj + bfl]) ++bfl;
      }
      const SeqRange moved{pc.target_start + (bj - pc.query_start) - bbl,
                           static_cast<uint16_t>(bc - bbl), static_cast<uint16_t>(bc + bfl), index};
      if (!fitted || moved.len() >= fitted->len()) fitted = moved;
    }
    if (!fitted) continue;
    const uint64_t gap =
        f.target_start > fitted->target_end() ? f.target_start - fitted->target_end() : 0;
    if (gap > settings_.gap_slack) break;
    attach_range(chain, Growth::kBackward, *fitted, gap);
  }
}

void SeqFuzzyMatcher::grow_forward(Chain& chain, size_t anchor) {
  const size_t n = units_.size();
  const uint32_t index = ranges_[chain.first_range].chain;
  for (size_t k = anchor + 1; k < pieces_.size(); ++k) {
    const SeqRange e = ranges_[chain.end_range];
    if (e.query_end == n) break;
    const SeqPiece pc = pieces_[k];
    if (covers_used(pc.target_start, pc.target_end())) break;
    // Fitted ranges lie inside their pieces, so with the pieces in order every piece from
    // here on is too far after E to attach: growth would end at the first that fits.
    if (pieces_ordered_ && pc.target_start > e.target_end() + settings_.gap_slack) break;
    const size_t eqe = e.query_end;

    // The best relocation: the same unit at its nearest occurrence at or after E's end.
    bool found = false;
    size_t bj = 0, bd = 0, bbl = 0, bfl = 0;
    int64_t best_value = 0;
    const bool grouped = grouped_before_[pc.query_end] != grouped_before_[pc.query_start];
    for (size_t j = pc.query_start; grouped && j < pc.query_end; ++j) {
      if (pos_info_[j].group == 0xFFFF || group_last_[j] < eqe) continue;
      const auto members = group(pos_info_[j].group);
      const size_t d = *std::lower_bound(members.begin(), members.end(), eqe);
      if (d == j) continue;
      int64_t value;
      size_t bl = 0, fl = 0;
      if (has_lce_) {
        bl = std::min<size_t>({lce_back(j, d), j - pc.query_start, d - eqe});
        fl = std::min<size_t>(lce_fwd(j, d), size_t{pc.query_end} - j);
        value = static_cast<int64_t>(d - bl) - static_cast<int64_t>(bl) - static_cast<int64_t>(fl);
      } else {
        value = static_cast<int64_t>(d);
      }
      if (!found || value < best_value) {
        found = true;
        best_value = value;
        bj = j, bd = d, bbl = bl, bfl = fl;
      }
    }
    std::optional<SeqRange> fitted;
    if (pc.query_end > eqe) {
      const size_t from = std::max<size_t>(eqe, pc.query_start);
      fitted = SeqRange{pc.target_start + (from - pc.query_start), static_cast<uint16_t>(from),
                        pc.query_end, index};
    }
    if (found) {
      if (!has_lce_) {
        const size_t bl_limit = std::min(bj - pc.query_start, bd - eqe);
        while (bbl < bl_limit && units_[bd - 1 - bbl] == units_[bj - 1 - bbl]) ++bbl;
        const size_t fl_limit = size_t{pc.query_end} - bj;
        while (bfl < fl_limit && bd + bfl < n && units_[bd + bfl] == units_[bj + bfl]) ++bfl;
      }
      const SeqRange moved{pc.target_start + (bj - pc.query_start) - bbl,
                           static_cast<uint16_t>(bd - bbl), static_cast<uint16_t>(bd + bfl), index};
      if (!fitted || moved.len() >= fitted->len()) fitted = moved;
    }
    if (!fitted) {
      const bool anchor_alone = ranges_.size() - chain.first_range == 1;
      if (anchor_alone && pc.query_start == e.query_start && pc.query_end == e.query_end) break;
      continue;
    }
    const uint64_t gap =
        fitted->target_start > e.target_end() ? fitted->target_start - e.target_end() : 0;
    if (gap > settings_.gap_slack) break;
    attach_range(chain, Growth::kForward, *fitted, gap);
  }
}

float SeqFuzzyMatcher::log_of_half_units(float e) const {
  // e is a whole number of half units; the small ones come from the table, which holds
  // std::log of the same values.
  const float twice = e * 2.0f;
  if (twice < static_cast<float>(kLogTableSize)) return log_half_[static_cast<size_t>(twice)];
  return std::log(e);
}

void SeqFuzzyMatcher::sort_anchors(uint64_t last_end) {
  const size_t count = pieces_.size();
  anchors_.resize(count);
  // piece_order as one integer per piece when the fields fit: length, then the start
  // reversed, then the index. Starts lie below the last end.
  if (count > 0xFFFF || last_end > 0xFFFFFFFF) {
    std::iota(anchors_.begin(), anchors_.end(), uint32_t{0});
    const std::span<const SeqPiece> pieces = pieces_;
    sort_short(std::span(anchors_),
               [pieces](uint32_t a, uint32_t b) { return piece_order(pieces, a, b); });
    return;
  }
  anchor_keys_.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const SeqPiece& pc = pieces_[k];
    anchor_keys_[k] = (uint64_t{pc.len()} << 48) | ((0xFFFFFFFFull - pc.target_start) << 16) | k;
  }
  sort_short(std::span(anchor_keys_), std::less<uint64_t>());
  for (size_t k = 0; k < count; ++k) anchors_[k] = static_cast<uint32_t>(anchor_keys_[k] & 0xFFFF);
}

Result<SeqMatchStatus> SeqFuzzyMatcher::chains(SeqMatchStats& out) {
  if (pieces_.empty()) return SeqMatchStatus::kNoMatch;
  const size_t n = units_.size();
  // One pass for the order of the pieces, the longest and the last end.
  bool ordered = true;
  uint16_t longest = pieces_.front().len();
  uint64_t last_end = pieces_.front().target_end();
  for (size_t k = 1; k < pieces_.size(); ++k) {
    const SeqPiece& pc = pieces_[k];
    const uint64_t end = pc.target_end();
    ordered &= pc.target_start >= pieces_[k - 1].target_start && end >= last_end;
    longest = std::max(longest, pc.len());
    last_end = std::max(last_end, end);
  }
  pieces_ordered_ = ordered;
  sort_anchors(last_end);
  const float cut_off = std::floor(
      std::max(query_cut_, settings_.piece_cut_factor * std::max(1.0f, four_log10_of(longest))));

  used_base_ = pieces_.front().target_start;
  const uint64_t bits = last_end - used_base_ + 1;
  used_bits_ = (bits + 7) / 8 * 8;
  used_words_.assign((bits + 63) / 64, 0);

  struct Best {
    bool any = false;
    Chain chain;
  } best;
  uint64_t accepted = 0;
  uint32_t all_units = 0;
  uint32_t chain_count = 0;

  // The cuts follow the best chain, so they change only when it does.
  float units_cut = 1.0f, anchor_cut = 1.0f;
  auto update_cuts = [&] {
    units_cut = std::max(1.0f, four_log10_of(std::max<uint32_t>(1, best.chain.units))) *
                settings_.piece_cut_factor;
    const uint32_t a = best.chain.anchor_len < 2 ? 1 : best.chain.anchor_len;
    anchor_cut = std::max(1.0f, four_log10_of(a)) * settings_.piece_cut_factor;
  };
  while (!anchors_.empty()) {
    const uint32_t a = anchors_.back();
    anchors_.pop_back();
    const SeqPiece anchor = pieces_[a];
    if (static_cast<float>(anchor.len()) < cut_off) break;
    if (covers_used(anchor.target_start, anchor.target_end())) continue;

    Chain chain;
    chain.first_range = chain.end_range = ranges_.size();
    chain.anchor_len = chain.units = anchor.len();
    ranges_.push_back(SeqRange{anchor.target_start, anchor.query_start, anchor.query_end,
                               u64_to_u32_checked(accepted)});
    grow_backward(chain, a);
    const uint64_t first_pos = ranges_.back().target_start;
    if (first_pos > std::numeric_limits<uint32_t>::max()) [[unlikely]]
      return std::unexpected(std::move(u64_to_u32(first_pos).error()));
    chain.first_target_pos = static_cast<uint32_t>(first_pos);
    // The anchor moves to the end of the list and forward growth continues from it.
    if (ranges_.size() - chain.first_range > 1)
      std::swap(ranges_[chain.first_range], ranges_.back());
    chain.end_range = ranges_.size() - 1;
    grow_forward(chain, a);
    if (chain.rearranged) recount(chain);

    const bool accept =
        units_cut <= static_cast<float>(chain.units) ||
        (chain.anchor_len > 2 && anchor_cut <= static_cast<float>(chain.anchor_len));
    if (!accept) {
      ranges_.resize(chain.first_range);
      continue;
    }
    if (!best.any ||
        (chain.anchor_len > best.chain.anchor_len && chain.units >= best.chain.units) ||
        (chain.anchor_len == best.chain.anchor_len && chain.units > best.chain.units)) {
      best.any = true;
      best.chain = chain;
      update_cuts();
    }
    all_units = sat_add(all_units, uint32_t{chain.units});
    chain_count = sat_add(chain_count, uint32_t{1});

    const auto mine = std::span(ranges_).subspan(chain.first_range);
    if (n > 1) {
      const float units = chain.units;
      const float e =
          std::max(0.0f, units - std::min(0.5f * static_cast<float>(chain.sum_target_gap),
                                          units - static_cast<float>(chain.anchor_len)));
      const float r = e <= 1.0f ? 0.0f : std::clamp(log_of_half_units(e) / log_n_, 0.0f, 1.0f);
      for (const SeqRange& rg : mine) {
        const size_t end = std::min<size_t>(rg.query_end, n);
        if (rg.query_start >= end) continue;
        covered_from_ = std::min<size_t>(covered_from_, rg.query_start);
        covered_to_ = std::max(covered_to_, end);
        for (size_t q = rg.query_start; q < end; ++q) coverage_[q] = std::max(coverage_[q], r);
      }
    }
    for (const SeqRange& rg : mine) mark_used(rg.target_start, rg.target_end());
    ++accepted;
  }
  if (!best.any) return SeqMatchStatus::kNoMatch;

  const Chain& b = best.chain;
  out.max_target_gap = b.max_target_gap;
  out.sum_target_gap = b.sum_target_gap;
  out.sum_query_gap = b.sum_query_gap;
  out.max_query_gap = b.max_query_gap;
  out.first_target_pos = b.first_target_pos;
  out.all_chains_units = all_units;
  out.chain_count = chain_count;
  // Outside the written span every value is 0, which adds nothing to the sum.
  float sum = 0;
  for (size_t q = covered_from_; q < covered_to_; ++q) sum += coverage_[q];
  out.coverage = n == 0 ? 0.0f : sum / static_cast<float>(n);
  out.best_anchor_len = b.anchor_len;
  out.best_units = b.units;
  sort_ranges(ranges_);
  out.ranges = ranges_;
  return SeqMatchStatus::kMatch;
}

SeqMatchStats SeqFuzzyMatcher::run(std::string_view target) {
  ranges_.clear();
  pieces_.clear();
  anchors_.clear();
  if (covered_from_ < covered_to_)
    std::fill(coverage_.begin() + static_cast<ptrdiff_t>(covered_from_),
              coverage_.begin() + static_cast<ptrdiff_t>(covered_to_), 0.0f);
  covered_from_ = coverage_.size();
  covered_to_ = 0;
  // One result object for every path, built in place.
  SeqMatchStats out;
  Result<SeqMatchStatus> status = SeqMatchStatus::kNoMatch;
  if (auto found = find_pieces(target, out.target_len); !found) [[unlikely]] {
    status = std::unexpected(std::move(found.error()));
  } else {
    status = chains(out);
  }
  if (!status) [[unlikely]] {
    ranges_.clear();
    out.status = SeqMatchStatus::kError;
    out.error = std::move(status.error());
  } else if (*status != SeqMatchStatus::kMatch) {
    // Nothing else was written; the ranges of refused chains are dropped.
    ranges_.clear();
    out.status = *status;
  } else {
    out.status = SeqMatchStatus::kMatch;
  }
  return out;
}

}  // namespace orblib::sequence_tools
