#include "search_common/search_and_methods/pronunciation_mapped_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "orblib/common/fatal.h"
#include "orblib/macros/logger.h"
#include "search_common/normalize/utf8_chars.h"

namespace search_common {

namespace st = orblib::sequence_tools;

namespace {

constexpr std::string_view kLogTarget =
    "search_common::search_and_methods::pronunciation_mapped_search";

// A segment for a log line: control characters (C0, DEL, C1) and bytes that are not UTF-8
// are written as escapes, so a window title cannot forge or colour log output.
std::string escape_for_log(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t c = utf8::next_char(s, pos);
    const bool invalid = c == utf8::kReplacement && s.substr(start, pos - start) != "\xEF\xBF\xBD";
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[start]));
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

PronunciationMappedSearch::PronunciationMappedSearch(
    std::unique_ptr<PronunciationProvider> provider, CharMap char_map,
    orblib::grapheme::GraphemeSplitter splitter)
    : provider_(std::move(provider)),
      char_map_(std::move(char_map)),
      splitter_(std::move(splitter)) {}

PronunciationMappedSearch::PronunciationMappedSearch(PronunciationMappedSearch&&) noexcept =
    default;
PronunciationMappedSearch& PronunciationMappedSearch::operator=(
    PronunciationMappedSearch&&) noexcept = default;
PronunciationMappedSearch::~PronunciationMappedSearch() = default;

orblib::Result<PronunciationMappedSearch> PronunciationMappedSearch::create(
    std::unique_ptr<PronunciationProvider> provider, CharMap char_map) {
  auto splitter = orblib::grapheme::GraphemeSplitter::create();
  if (!splitter) return std::unexpected(std::move(splitter.error()));
  return PronunciationMappedSearch(std::move(provider), std::move(char_map), std::move(*splitter));
}

orblib::Result<PronunciationMappedSearch> PronunciationMappedSearch::prepare(
    std::string_view query, std::unique_ptr<PronunciationProvider> provider) {
  NormalizedQuery q = normalize_query(CharMap::all_options(), query);
  provider->prepare_char_map(q.text, q.char_map);
  CharMap merged;
  merged.merge(q.char_map);
  auto search = create(std::move(provider), std::move(merged));
  if (!search) return search;
  if (auto added = search->add_matcher(q.text); !added) return std::unexpected(added.error());
  return search;
}

orblib::Result<void> PronunciationMappedSearch::add_matcher(std::string_view folded_query) {
  auto m = st::SeqFuzzyMatcher::create(folded_query, st::SeqFuzzySettings{});
  if (!m) return std::unexpected(std::move(m.error()));
  note_query_units(*m);
  matchers_.emplace_back(std::move(*m));
  if (matchers_.size() == 1) {
    const size_t n = matchers_.front().query_units();
    record_ = FuzzyMatchRecord(n, n < 11 ? 2 : 3);
  }
  return {};
}

void PronunciationMappedSearch::note_query_units(const st::SeqFuzzyMatcher& m) {
  for (const st::SeqUnit u : m.units()) {
    if (u < 128) {
      query_ascii_[u / 64] |= uint64_t{1} << (u % 64);
    } else if (u <= 0x10FFFF) {
      query_wide_.push_back(static_cast<char32_t>(u));
    }
  }
  std::sort(query_wide_.begin(), query_wide_.end());
  query_wide_.erase(std::unique(query_wide_.begin(), query_wide_.end()), query_wide_.end());
}

bool PronunciationMappedSearch::may_match(std::string_view piece) const {
  const auto* b = reinterpret_cast<const uint8_t*>(piece.data());
  size_t pos = 0;
  while (pos < piece.size()) {
    size_t len = 0;
    const int32_t c = orblib::grapheme::detail::decode_utf8(b, pos, piece.size(), len);
    if (c < 0 || !orblib::grapheme::detail::is_lone_char(c)) return true;
    if (c < 128) {
      if ((query_ascii_[c / 64] >> (c % 64)) & 1) return true;
    } else if (std::binary_search(query_wide_.begin(), query_wide_.end(),
                                  static_cast<char32_t>(c))) {
      return true;
    }
    pos += len;
  }
  return false;
}

bool PronunciationMappedSearch::segment_may_match(const Segment& seg) const {
  const int32_t c = seg.scalar;
  if (c < 0 || !orblib::grapheme::detail::is_lone_char(c)) return true;
  if (c < 128) return (query_ascii_[c / 64] >> (c % 64)) & 1;
  return std::binary_search(query_wide_.begin(), query_wide_.end(), static_cast<char32_t>(c));
}

// ---------------------------------------------------------------------------------------
// Segments and candidates

size_t PronunciationMappedSearch::split_query_graphemes(std::string_view text) {
  segments_.clear();
  size_t pos = 0;
  splitter_.for_each_scalar(text, [&](std::string_view g, int32_t scalar) {
    segments_.push_back(
        Segment{static_cast<uint32_t>(pos), static_cast<uint32_t>(pos + g.size()), scalar, 0, 0});
    pos += g.size();
  });
  return segments_.size();
}

std::string_view PronunciationMappedSearch::candidate(size_t segment, size_t k) const {
  const CandRef& c = cands_[segments_[segment].cand_first + k - 1];
  return std::string_view(cand_bytes_).substr(c.off, c.len);
}

void PronunciationMappedSearch::add_candidates(Segment& seg, std::string_view joined) {
  seg.cand_first = static_cast<uint32_t>(cands_.size());
  seg.cand_count = 0;
  if (joined.empty()) return;
  // The segment's candidates are read back from the cached form on every path, so a
  // segment gets the same ones whether the cache had it or not.
  size_t from = 0;
  for (;;) {
    const size_t nul = joined.find('\0', from);
    const std::string_view piece = joined.substr(from, nul - from);
    size_t first = 0;
    if (!piece.empty()) (void)utf8::next_char(piece, first);
    cands_.push_back(CandRef{static_cast<uint32_t>(cand_bytes_.size()),
                             static_cast<uint32_t>(piece.size()), may_match(piece),
                             may_match(piece.substr(0, first))});
    cand_bytes_.append(piece);
    ++seg.cand_count;
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  max_candidates_ = std::max<size_t>(max_candidates_, seg.cand_count);
}

void PronunciationMappedSearch::split_and_find(std::string_view text) {
  // split_query_graphemes and the cache lookups of gather in one pass, until the first
  // miss; gather asks the provider from there.
  segments_.clear();
  size_t pos = 0;
  bool hits = true;
  splitter_.for_each_scalar(text, [&](std::string_view g, int32_t scalar) {
    Segment& seg = segments_.emplace_back(
        Segment{static_cast<uint32_t>(pos), static_cast<uint32_t>(pos + g.size()), scalar, 0, 0});
    pos += g.size();
    if (!hits) return;
    if (const auto hit = cache_.find(g, scalar)) {
      if (!hit->empty()) add_candidates(seg, *hit);
    } else {
      hits = false;
      gather_next_ = segments_.size() - 1;
    }
  });
  if (hits) gather_next_ = segments_.size();
}

bool PronunciationMappedSearch::gather(orblib::Context& cx) {
  for (; gather_next_ < segments_.size(); ++gather_next_) {
    Segment& r = segments_[gather_next_];
    const std::string_view seg = target_.substr(r.start, r.end - r.start);
    const int32_t scalar = r.scalar;
    if (!lookup_active_) {
      if (const auto hit = cache_.find(seg, scalar)) {
        add_candidates(r, *hit);
        continue;
      }
      candidate_list_.clear();
      lookup_ = orblib::FutureDriver<orblib::Result<void>>(
          provider_->lookup(std::string(seg), &candidate_list_));
      lookup_active_ = true;
    }
    auto done = lookup_.poll(cx);
    if (done.is_pending()) return false;
    lookup_active_ = false;
    const orblib::Result<void> r2 = done.take();
    if (!r2) {
      ORB_WARN("pronunciation query failed for '{}': {}", escape_for_log(seg),
               r2.error().message());
    }
    cache_.insert(seg, scalar, candidate_list_);
    add_candidates(segments_[gather_next_], *cache_.find(seg, scalar));
  }
  return true;
}

void PronunciationMappedSearch::abandon() {
  query_active_ = false;
  lookup_active_ = false;
  lookup_ = {};
}

orblib::Poll<orblib::Result<MappedQueryOutcome>> PronunciationMappedSearch::poll_mapped_query(
    std::string_view folded_target, orblib::Context& cx) {
  if (!query_active_) {
    target_ = folded_target;
    if (matchers_.empty() || folded_target.empty())
      return orblib::Result<MappedQueryOutcome>(MappedQueryOutcome::kNothingToDo);
    cand_bytes_.clear();
    cands_.clear();
    max_candidates_ = 0;
    split_and_find(folded_target);
    query_active_ = true;
  } else {
    target_ = folded_target;
  }
  if (!gather(cx)) return orblib::kPending;
  query_active_ = false;
  return score_target();
}

// ---------------------------------------------------------------------------------------
// Texts

void PronunciationMappedSearch::compute_unit_starts(std::string_view text) {
  unit_starts_.clear();
  // Mapped texts are mostly pinyin: ASCII without CR, one unit per byte.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\r';
  if (ascii) {
    unit_starts_.resize(text.size() + 1);
    for (size_t i = 0; i <= text.size(); ++i) unit_starts_[i] = i;
    return;
  }
  size_t pos = 0;
  splitter_.for_each(text, [&](std::string_view g) {
    unit_starts_.push_back(pos);
    pos += g.size();
  });
  unit_starts_.push_back(pos);
}

void PronunciationMappedSearch::append_segment_text(size_t i, std::string_view target, uint64_t k,
                                                    bool initial) {
  const Segment& seg = segments_[i];
  const size_t count = seg.cand_count;
  std::string_view piece;
  if (k == 0 || count == 0) {
    piece = target.substr(seg.start, seg.end - seg.start);
    mapped_may_match_ = mapped_may_match_ || segment_may_match(seg);
  } else {
    const size_t c = std::min<uint64_t>(k, count);
    piece = candidate(i, c);
    const CandRef& ref = cands_[seg.cand_first + c - 1];
    if (initial && !piece.empty()) {
      size_t len = 0;
      (void)utf8::next_char(piece, len);
      piece = piece.substr(0, len);
      mapped_may_match_ = mapped_may_match_ || ref.initial_may;
    } else {
      mapped_may_match_ = mapped_may_match_ || ref.may_match;
    }
  }
  const uint64_t start = mapped_text_.size();
  mapped_text_.append(piece);
  mapped_ranges_.push_back(MappedRange{start, mapped_text_.size()});
}

void PronunciationMappedSearch::build_mapped_text(uint64_t variant, std::string_view target,
                                                  size_t segment_count) {
  mapped_text_.clear();
  mapped_ranges_.clear();
  mapped_may_match_ = !shortcuts_;
  if (variant == 0) {
    for (size_t i = 0; i < segment_count; ++i)
      mapped_ranges_.push_back(MappedRange{segments_[i].start, segments_[i].end});
    unit_starts_.clear();
    for (const Segment& seg : segments_) unit_starts_.push_back(seg.start);
    unit_starts_.push_back(segments_.empty() ? 0 : segments_.back().end);
    built_ = MatchedText::kTarget;
    mapped_may_match_ = target_may_match_;
    return;
  }
  for (size_t i = 0; i < segment_count; ++i) append_segment_text(i, target, variant, false);
  compute_unit_starts(mapped_text_);
  built_ = MatchedText::kVariant;
  built_variant_ = variant;
}

void PronunciationMappedSearch::build_choice_text(const MappedMatcher& m, std::string_view target,
                                                  size_t segment_count, bool mixed) {
  mapped_text_.clear();
  mapped_ranges_.clear();
  mapped_may_match_ = !shortcuts_;
  for (size_t i = 0; i < segment_count; ++i) {
    if (mixed) {
      append_segment_text(i, target, m.use_candidate[i] ? m.choice[i] : 0, m.initial_only[i] != 0);
    } else {
      append_segment_text(i, target, m.choice[i], false);
    }
  }
  compute_unit_starts(mapped_text_);
  built_ = mixed ? MatchedText::kMixed : MatchedText::kChoice;
  built_for_ = &m;
}

// ---------------------------------------------------------------------------------------
// Scoring

MappedRange PronunciationMappedSearch::unit_bytes(uint64_t first, uint64_t len) const {
  const auto& us = unit_starts_;
  MappedRange r;
  r.start = first < us.size() ? us[first] : 0;
  const uint64_t after = first + len;
  r.end = us.empty() ? 0 : (after < us.size() ? us[after] : us.back());
  return r;
}

template <class RangeAt>
void PronunciationMappedSearch::mark_segments(MappedMatcher& m, size_t lo, size_t hi, uint64_t b,
                                              uint64_t c, uint64_t d, bool primary,
                                              RangeAt range_at) {
  for (size_t h = lo, k = 0; h < hi; ++h, ++k) {
    const MappedRange r = range_at(h);
    const int64_t covered =
        static_cast<int64_t>(std::min(r.end, c)) - static_cast<int64_t>(std::max(b, r.start));
    if (covered <= 0) continue;
    const auto len = static_cast<float>(r.end - r.start);
    const float ratio = std::min(static_cast<float>(covered) / len, 1.0f);
    const bool at_start = b <= r.start;
    const float cover =
        at_start && r.end - r.start >= 2
            ? std::min(0.4f + 0.6f * static_cast<float>(covered - 1) / (len - 1.0f), 1.0f)
            : ratio;
    SegmentCover& sc = m.segment_cover[h];
    sc.cover = std::max(sc.cover, cover);
    if (at_start) sc.started = true;
    const float val = std::min(ratio * 0.7f + (at_start ? 0.3f : 0.0f), 1.0f);
    m.value[h] = std::max(m.value[h], val);
    if (primary || m.unit_of_segment[h] == -1) m.unit_of_segment[h] = static_cast<int64_t>(d + k);
  }
}

void PronunciationMappedSearch::mark_segment_coverage(MappedMatcher& m, uint64_t b, uint64_t c,
                                                      uint64_t d, bool primary) {
  const auto& mr = mapped_ranges_;
  const size_t lo = static_cast<size_t>(
      std::partition_point(mr.begin(), mr.end(), [&](const MappedRange& r) { return r.end <= b; }) -
      mr.begin());
  const size_t hi =
      static_cast<size_t>(std::partition_point(mr.begin(), mr.end(),
                                               [&](const MappedRange& r) { return r.start < c; }) -
                          mr.begin());
  mark_segments(m, lo, hi, b, c, d, primary, [&](size_t h) { return mr[h]; });
}

void PronunciationMappedSearch::mark_target_coverage(MappedMatcher& m, uint64_t first, uint64_t len,
                                                     uint64_t d, bool primary) {
  const size_t n = segments_.size();
  auto range_at = [&](size_t h) { return MappedRange{segments_[h].start, segments_[h].end}; };
  // The target's unit boundaries: segment starts, then its end.
  auto bound = [&](uint64_t u) -> uint64_t {
    return u < n ? segments_[u].start : segments_[n - 1].end;
  };
  if (first + len <= n) {
    // Unit u is segment u: the bisection would find exactly these.
    mark_segments(m, first, first + len, bound(first), bound(first + len), d, primary, range_at);
    return;
  }
  // A run past the end maps as unit_bytes maps it.
  const uint64_t b = first <= n ? bound(first) : 0;
  const uint64_t c = bound(first + len);
  size_t lo = 0;
  while (lo < n && segments_[lo].end <= b) ++lo;
  size_t hi = lo;
  while (hi < n && segments_[hi].start < c) ++hi;
  mark_segments(m, lo, hi, b, c, d, primary, range_at);
}

orblib::Result<float> PronunciationMappedSearch::score_segments(MappedMatcher& m, bool use_mapped,
                                                                std::string_view target,
                                                                size_t segment_count, bool coverage,
                                                                bool keep_best) {
  const uint64_t q = std::max<uint64_t>(m.query_units(), 1);
  for (size_t i = 0; i < segment_count; ++i) {
    m.segment_cover[i] = SegmentCover{segments_[i].start, segments_[i].end, 0.0f, false};
    m.value[i] = 0.0f;
  }
  if (!(use_mapped ? mapped_may_match_ : target_may_match_)) {
    // No unit in common: the matcher would find nothing.
    m.last_text = MatchedText::kNone;
    return 0.0f;
  }
  m.last_stats = m.matcher.run(use_mapped ? std::string_view(mapped_text_) : target);
  m.last_text = use_mapped ? built_ : MatchedText::kTarget;
  m.last_variant = built_variant_;
  const FuzzyMatchStats& stats = m.last_stats;
  if (stats.status == st::SeqMatchStatus::kNoMatch) return 0.0f;
  if (stats.status == st::SeqMatchStatus::kError) {
    m.last_text = MatchedText::kNone;
    return std::unexpected(stats.error.value_or(orblib::Error("sequence fuzzy matcher failed")));
  }
  float s = fuzzy_score(stats.target_len, q, stats, stats.best_anchor_len);
  std::fill(m.unit_of_segment.begin(), m.unit_of_segment.begin() + segment_count, -1);
  if (use_mapped) {
    for (const st::SeqRange& r : stats.ranges) {
      const MappedRange b = unit_bytes(r.target_start, r.len());
      mark_segment_coverage(m, b.start, b.end, r.query_start, true);
    }
    for (const st::SeqPiece& p : m.matcher.pieces()) {
      const MappedRange b = unit_bytes(p.target_start, p.len());
      mark_segment_coverage(m, b.start, b.end, p.query_start, false);
    }
  } else {
    for (const st::SeqRange& r : stats.ranges)
      mark_target_coverage(m, r.target_start, r.len(), r.query_start, true);
    for (const st::SeqPiece& p : m.matcher.pieces())
      mark_target_coverage(m, p.target_start, p.len(), p.query_start, false);
  }
  if (coverage) {
    const size_t units = m.query_units();
    m.unit_best.assign(units, 0.0f);
    for (size_t i = 0; i < segment_count; ++i) {
      const int64_t k = m.unit_of_segment[i];
      if (k >= 0 && static_cast<uint64_t>(k) < units)
        m.unit_best[k] = std::max(m.unit_best[k], m.best_cover[i]);
    }
    size_t n = 0;
    float sum = 0.0f;
    for (const float u : m.unit_best) {
      if (u > 0.0f) {
        ++n;
        sum += u;
      }
    }
    if (n > 0) {
      const float mean = sum / static_cast<float>(n);
      s = s * (1.0f - 0.3f * (1.0f - mean));
    }
  }
  if (keep_best && s > m.best_score) {
    m.best_stats = stats;
    m.best_target_units = stats.target_len;
    const auto quality = m.matcher.coverage();
    m.best_quality.assign(quality.begin(), quality.end());
    m.best_score = s;
  }
  return s;
}

void PronunciationMappedSearch::reset_matcher(MappedMatcher& m, size_t n) {
  m.choice.assign(n, 0);
  m.best_cover.assign(n, 0.0f);
  m.best_started.assign(n, 0);
  // Every scoring pass sets these before it reads them.
  m.segment_cover.resize(n);
  m.value.resize(n);
  m.unit_of_segment.resize(n);
  m.use_candidate.assign(n, 0);
  m.initial_only.assign(n, 0);
  m.best_variant_score = 0.0f;
  m.best_score = 0.0f;
  m.best_variant = 0;
  m.best_target_units = 0;
  m.mixed_is_best = false;
  m.best_stats = FuzzyMatchStats{};
  m.best_quality.clear();
  m.last_text = MatchedText::kNone;
}

void PronunciationMappedSearch::trace_text(const MappedMatcher& m, std::string_view what,
                                           float score, bool best) {
  std::string line =
      fmt::format("{} \"{}\" score {:.4f}:", what,
                  m.last_text == MatchedText::kTarget ? target_ : mapped_text_, score);
  for (size_t i = 0; i < segments_.size(); ++i) {
    const SegmentCover& sc = m.segment_cover[i];
    line += fmt::format(" {}", target_.substr(sc.start, sc.end - sc.start));
    line += fmt::format(" cover {:.3f}{} value {:.3f} unit {}", sc.cover,
                        sc.started ? " started" : "", m.value[i], m.unit_of_segment[i]);
    if (best) line += fmt::format(" (best {:.3f} variant {})", m.best_cover[i], m.choice[i]);
    line += ';';
  }
  trace_(line);
}

orblib::Result<MappedQueryOutcome> PronunciationMappedSearch::score_target() {
  const size_t n = segments_.size();
  const std::string_view target = target_;
  target_may_match_ = !shortcuts_;
  for (size_t i = 0; i < n && !target_may_match_; ++i)
    target_may_match_ = segment_may_match(segments_[i]);
  for (MappedMatcher& m : matchers_) reset_matcher(m, n);
  matcher_scores_.assign(matchers_.size(), 0.0f);
  if (trace_) {
    std::string line = "segments:";
    for (size_t i = 0; i < n; ++i) {
      line += fmt::format(" {}",
                          target.substr(segments_[i].start, segments_[i].end - segments_[i].start));
      if (segments_[i].cand_count == 0) continue;
      line += " (";
      for (size_t k = 1; k <= segments_[i].cand_count; ++k)
        line += fmt::format("{}{}", k > 1 ? " " : "", candidate(i, k));
      line += ')';
    }
    trace_(line);
  }

  auto keep_covers = [&](MappedMatcher& m, uint64_t v) {
    for (size_t i = 0; i < n; ++i) {
      const SegmentCover& sc = m.segment_cover[i];
      if (sc.cover > m.best_cover[i] ||
          (sc.cover == m.best_cover[i] && sc.started && !m.best_started[i])) {
        m.best_cover[i] = sc.cover;
        m.choice[i] = v;
        m.best_started[i] = sc.started;
      }
    }
  };

  if (shortcuts_ && max_candidates_ == 0) {
    // Every choice is the segment itself, so the choice and mixed texts are the target and
    // their runs repeat this one; its runs cover whole segments (units are segments), so
    // the coverage factor is 1.
    for (size_t k = 0; k < matchers_.size(); ++k) {
      MappedMatcher& m = matchers_[k];
      auto s = score_segments(m, false, target, n, false, true);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s > m.best_variant_score) m.best_variant_score = *s;
      keep_covers(m, 0);
      m.mixed_is_best = *s >= m.best_variant_score;
      matcher_scores_[k] = std::max(*s, m.best_variant_score);
    }
    return MappedQueryOutcome::kScored;
  }

  for (uint64_t v = 0; v <= max_candidates_; ++v) {
    build_mapped_text(v, target, n);
    for (MappedMatcher& m : matchers_) {
      auto s = score_segments(m, v > 0, target, n, false, true);
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s > m.best_variant_score) {
        m.best_variant_score = *s;
        m.best_variant = v;
      }
      keep_covers(m, v);
      if (trace_) trace_text(m, fmt::format("variant {}", v), *s, true);
    }
  }
  for (size_t k = 0; k < matchers_.size(); ++k) {
    MappedMatcher& m = matchers_[k];
    build_choice_text(m, target, n, false);
    auto c = score_segments(m, true, target, n, false, false);
    if (!c) return std::unexpected(std::move(c.error()));
    if (trace_) trace_text(m, "choices", *c, false);
    for (size_t i = 0; i < n; ++i) {
      const bool use = m.choice[i] != 0 && m.value[i] >= 0.4f;
      m.use_candidate[i] = use;
      m.initial_only[i] = use && m.segment_cover[i].started && m.value[i] < 0.8f;
    }
    build_choice_text(m, target, n, true);
    auto p = score_segments(m, true, target, n, true, true);
    if (!p) return std::unexpected(std::move(p.error()));
    m.mixed_is_best = *p >= m.best_variant_score;
    matcher_scores_[k] = std::max(*p, m.best_variant_score);
    if (trace_) {
      trace_text(m, "mixed", *p, false);
      trace_(fmt::format("best variant {} score {:.4f}, mixed is best: {}, matcher score {:.4f}",
                         m.best_variant, m.best_variant_score, m.mixed_is_best,
                         matcher_scores_[k]));
    }
  }
  return MappedQueryOutcome::kScored;
}

namespace {

struct MappedQueryLeaf {
  PronunciationMappedSearch* search;
  std::string_view folded;
  orblib::Poll<orblib::Result<MappedQueryOutcome>> poll(orblib::Context& cx) {
    return search->poll_mapped_query(folded, cx);
  }
};

}  // namespace

orblib::Future<orblib::Result<MappedQueryOutcome>> pronunciation_mapped_query(
    PronunciationMappedSearch* search, std::string folded_target) {
  search->abandon();
  MappedQueryLeaf leaf{search, folded_target};
  auto out = co_await leaf;
  co_return out;
}

}  // namespace search_common
