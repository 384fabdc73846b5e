#include "orbgui/text/shape_segments.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "orbgui/text/emoji_presentation.h"
#include "orbgui/text/font_fallback.h"
#include "orbgui/text/font_system.h"
#include "orbgui/text/glyph_bounds.h"
#include "orblib/utils/grapheme.h"

namespace orbgui::NativeFont {

std::optional<float> white_space_advance(uint32_t c) {
  // U+000D has the White_Space property but is drawn as nothing, like the other invisible
  // formatting characters.
  if (is_invisible_format(c)) return std::nullopt;
  switch (c) {
    case 0x09:
      return 2.0f;
    case 0x2002:
      return 0.5f;
    case 0x2003:
      return 1.0f / 6.0f;
    default:
      break;
  }
  // ASCII white space is U+0009..U+000D and U+0020; the property lookup is for the rest.
  if (c < 0x80) return (c >= 0x0A && c <= 0x0C) || c == 0x20 ? std::optional(0.5f) : std::nullopt;
  // Nothing else below U+1680 but U+0085 and U+00A0 is white space, nothing above U+3000.
  if ((c < 0x1680 && c != 0x85 && c != 0xA0) || c > 0x3000) return std::nullopt;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return 0.5f;
  return std::nullopt;
}

bool is_invisible_format(uint32_t c) {
  return c == 0x0D || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

namespace {

// Above this depth a fallback face's own missing glyphs are placeholders, so that a face the
// search accepted for a wider stretch cannot send the search round in circles.
constexpr int kMaxFallbackDepth = 2;
// Harfbuzz buffers kept for reuse.
constexpr size_t kBufferPoolSize = 16;
// Buffers that held more glyphs than this are not kept.
constexpr unsigned kPooledBufferGlyphs = 4096;

struct Char {
  uint32_t c;
  uint32_t len;
};

// The character at byte `p` of text[.., end); a byte that is not UTF-8 is one character.
Char char_at(std::string_view text, uint32_t p, uint32_t end) {
  size_t len = 1;
  const int32_t c = orblib::grapheme::detail::decode_utf8(
      reinterpret_cast<const uint8_t*>(text.data()), p, end, len);
  if (c < 0 || len == 0) return Char{0xFFFD, 1};
  return Char{static_cast<uint32_t>(c), static_cast<uint32_t>(len)};
}

void add_group(TextShapedRes& res, TextShapedGroup g) {
  res.meta.y_min = std::min(res.meta.y_min, g.meta.y_min);
  res.meta.y_max = std::max(res.meta.y_max, g.meta.y_max);
  res.meta.total_width += g.meta.total_width;
  res.groups.push_back(std::move(g));
}

// Text that is neither white space nor an invisible formatting character: what a glyph of a
// face draws with ink bounds.
inline bool draws_ink(uint32_t c) {
  if (c > 0x20 && c < 0x7F) return true;
  if (c > 0x3000) return c != 0xFEFF;
  return !white_space_advance(c) && !is_invisible_format(c);
}

// The first character of text[p, end) for an ink check; ASCII without decoding.
inline uint32_t first_char(std::string_view text, uint32_t p, uint32_t end) {
  if (p >= end) return 0xFFFD;
  const auto b = static_cast<uint8_t>(text[p]);
  return b < 0x80 ? b : char_at(text, p, end).c;
}

struct Segment;

// Harfbuzz buffers, cluster-start vectors and segment stacks kept per thread between calls,
// so that shaping a label allocates only its result.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (auto* b : pool_) hb_buffer_destroy(b);
  }
  static BufferPool& for_thread() {
    thread_local BufferPool pool;
    return pool;
  }
  hb_buffer_t* take() {
    if (pool_.empty()) return hb_buffer_create();
    hb_buffer_t* b = pool_.back();
    pool_.pop_back();
    return b;
  }
  std::vector<uint32_t> take_starts() {
    if (starts_.empty()) return {};
    std::vector<uint32_t> v = std::move(starts_.back());
    starts_.pop_back();
    return v;
  }
  void give_starts(std::vector<uint32_t>&& v) {
    if (starts_.size() < kBufferPoolSize && v.capacity() <= kPooledBufferGlyphs) {
      v.clear();
      starts_.push_back(std::move(v));
    }
  }
  // Defined after `Segment`.
  std::vector<Segment> take_stack();
  void give_stack(std::vector<Segment>&& v);

  void give(hb_buffer_t* b) {
    // A buffer grown by a long run would keep its memory for the thread's life.
    if (pool_.size() < kBufferPoolSize && hb_buffer_get_length(b) <= kPooledBufferGlyphs) {
      hb_buffer_clear_contents(b);
      pool_.push_back(b);
    } else {
      hb_buffer_destroy(b);
    }
  }

 private:
  std::vector<hb_buffer_t*> pool_;
  std::vector<std::vector<uint32_t>> starts_;
  std::vector<std::vector<Segment>> stacks_;
};

enum class Kind : uint8_t { Shaped, WhiteSpace, Invisible, Placeholder };

struct Segment {
  Kind kind = Kind::Shaped;
  hb_buffer_t* buf = nullptr;
  FontItemPtr face;
  uint32_t start = 0, end = 0;
  uint8_t level = 0;
  bool rtl = false;
  int depth = 0;  // fallback faces above the run's own face
  size_t next = 0;
  std::vector<uint32_t> starts;  // the buffer's clusters, sorted and distinct
};

std::vector<Segment> BufferPool::take_stack() {
  if (stacks_.empty()) return {};
  std::vector<Segment> v = std::move(stacks_.back());
  stacks_.pop_back();
  return v;
}

void BufferPool::give_stack(std::vector<Segment>&& v) {
  if (stacks_.size() < kBufferPoolSize && v.capacity() <= 64) {
    v.clear();
    stacks_.push_back(std::move(v));
  }
}

// The end of the cluster that starts at `cluster` among the sorted distinct `starts`, as
// std::upper_bound finds it; `hint` is the index of the cluster asked before, so that glyphs
// met in cluster order (either way) find theirs without a search.
uint32_t cluster_end_from(const std::vector<uint32_t>& starts, uint32_t cluster, uint32_t limit,
                          size_t& hint) {
  const size_t n = starts.size();
  size_t i;  // the first index whose start is above `cluster`
  if (hint < n && starts[hint] == cluster) {
    i = hint + 1;
  } else if (hint + 1 < n && starts[hint + 1] == cluster) {
    i = hint + 2;
  } else if (hint > 0 && hint - 1 < n && starts[hint - 1] == cluster) {
    i = hint;
  } else {
    i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), cluster) -
                            starts.begin());
  }
  hint = i > 0 ? i - 1 : 0;
  return i == n ? limit : std::min(starts[i], limit);
}

class Shaper {
 public:
  Shaper(TextShapedRes& res, const ShapeCtx& ctx, std::span<const uint8_t> levels,
         FallbackSource* search)
      : res_(res),
        ctx_(ctx),
        levels_(levels),
        search_(search),
        pool_(BufferPool::for_thread()),
        stack_(pool_.take_stack()) {}
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;
  ~Shaper() {
    while (!stack_.empty()) pop();
    pool_.give_stack(std::move(stack_));
  }

  void run(const FontItemPtr& primary, bool rtl) {
    const auto n = static_cast<uint32_t>(ctx_.text.size());
    // Clusters that want a colour face leave the run's own face for the fallback search.
    if (search_ != nullptr && !primary->is_emoji() && may_want_emoji(ctx_.text)) {
      emoji_presentation_ranges(ctx_.text, emoji_);
    }
    stack_.push_back(shaped(primary, 0, n, rtl, std::min(level(0), level(n - 1)), 0));
    while (!stack_.empty()) step();
  }

 private:
  uint8_t level(size_t i) const { return i < levels_.size() ? levels_[i] : 0; }
  bool wants_emoji(uint32_t at) const {
    auto it = std::upper_bound(emoji_.begin(), emoji_.end(), at,
                               [](uint32_t v, const ByteRange& r) { return v < r.start; });
    return it != emoji_.begin() && at < std::prev(it)->end;
  }

  Segment shaped(const FontItemPtr& face, uint32_t start, uint32_t end, bool rtl, uint8_t lvl,
                 int depth) {
    Segment s;
    s.buf = pool_.take();
    s.face = face;
    s.start = start;
    s.end = end;
    s.rtl = rtl;
    s.level = lvl;
    s.depth = depth;
    NativeFont::shape_range(ctx_, *face, start, end, s.buf, rtl);
    const HbGlyphs g = hb_glyphs(s.buf);
    s.starts = pool_.take_starts();
    s.starts.reserve(g.infos.size());
    for (const auto& i : g.infos) s.starts.push_back(i.cluster);
    // Clusters come in logical or reverse order unless shaping reordered them.
    if (!std::is_sorted(s.starts.begin(), s.starts.end())) {
      if (std::is_sorted(s.starts.rbegin(), s.starts.rend())) {
        std::reverse(s.starts.begin(), s.starts.end());
      } else {
        std::sort(s.starts.begin(), s.starts.end());
      }
    }
    s.starts.erase(std::unique(s.starts.begin(), s.starts.end()), s.starts.end());
    return s;
  }

  void pop() {
    if (stack_.back().buf != nullptr) pool_.give(stack_.back().buf);
    pool_.give_starts(std::move(stack_.back().starts));
    stack_.pop_back();
  }

  void step() {
    Segment& top = stack_.back();
    if (top.kind != Kind::Shaped) {
      emit_fontless(top);
      pop();
      return;
    }
    const HbGlyphs g = hb_glyphs(top.buf);
    const size_t n = g.infos.size();
    if (top.next >= n) {
      pop();
      return;
    }
    const size_t l = top.next;
    const uint32_t c = g.infos[l].cluster;
    if (level(c) > top.level) {
      uint32_t s = std::clamp(c, top.start, top.end);
      uint32_t e = s;
      while (s > top.start && level(s - 1) > top.level) --s;
      while (e < top.end && level(e) > top.level) ++e;
      while (top.next < n && g.infos[top.next].cluster >= s && g.infos[top.next].cluster < e) {
        ++top.next;
      }
      if (e <= s) {  // a cluster outside the segment's bytes: consume it as it is
        ++top.next;
        return;
      }
      const uint8_t lvl = std::min(level(s), level(e - 1));
      const bool rtl = (level(s) & 1) != 0;
      Segment child = shaped(top.face, s, e, rtl, lvl, top.depth);
      res_.bidi = true;
      stack_.push_back(std::move(child));
      return;
    }
    size_t u = l + 1;
    bool multi = false;
    bool found = g.infos[l].codepoint != kGlyphNotFound;
    // Only the run's own face gives way: a fallback face was chosen for these clusters.
    const bool emoji_rule = top.depth == 0 && !emoji_.empty() && !top.face->is_emoji();
    if (emoji_rule && wants_emoji(c)) {
      // The whole stretch of such clusters, however harfbuzz split it, goes to the search
      // in one piece, so that no sequence is cut.
      while (u < n && wants_emoji(g.infos[u].cluster) && level(g.infos[u].cluster) <= top.level) {
        ++u;
      }
      found = false;
    } else if (u < n && g.infos[u].cluster == c) {
      while (u < n && g.infos[u].cluster == c) ++u;
      multi = true;
      found =
          accepts_multi_glyph_cluster(HbGlyphs{g.infos.subspan(l, u - l), g.pos.subspan(l, u - l)});
    } else {
      while (u < n) {
        if (u + 1 < n && g.infos[u + 1].cluster == g.infos[u].cluster) break;
        if (level(g.infos[u].cluster) > top.level) break;
        if (emoji_rule && wants_emoji(g.infos[u].cluster)) break;
        if ((g.infos[u].codepoint != kGlyphNotFound) != found) break;
        ++u;
      }
    }
    top.next = u;
    uint32_t lo = UINT32_MAX;
    uint32_t hi = 0;
    for (size_t k = l; k < u; ++k) {
      lo = std::min(lo, g.infos[k].cluster);
      hi = std::max(hi, g.infos[k].cluster);
    }
    lo = std::clamp(lo, top.start, top.end);
    size_t hint = 0;
    const uint32_t stop = std::max(lo, cluster_end_from(top.starts, hi, top.end, hint));
    if (found) {
      add_group(res_, face_group(top, g, l, u, lo, stop, multi));
    } else {
      missing(lo, stop, top.rtl, top.level, top.depth);
    }
  }

  TextShapedGroup face_group(const Segment& seg, const HbGlyphs& g, size_t from, size_t to,
                             uint32_t lo, uint32_t stop, bool multi) {
    const float size = ctx_.font_size;
    TextShapedGroup grp;
    grp.reversed = seg.rtl;
    grp.multi_c_symbol = multi;
    grp.font = ArcVAsId{seg.face};
    grp.meta.em = size;
    grp.meta.colored = seg.face->is_emoji();
    grp.meta.y_min = size;
    grp.meta.y_max = 0;
    grp.cluster = lo;
    grp.str_len = stop - lo;
    grp.pos_list.reserve(to - from);
    size_t hint = 0;
    for (size_t i = from; i < to; ++i) {
      const auto& info = g.infos[i];
      const auto& p = g.pos[i];
      const uint32_t cl = std::clamp(info.cluster, lo, stop);
      const uint32_t next = std::max(cl, cluster_end_from(seg.starts, cl, stop, hint));
      const FontShapedPos pos{p.x_advance / 128.0f, p.y_advance / 128.0f, p.x_offset / 128.0f,
                              p.y_offset / 128.0f};
      GlyphBounds b{};
      if (draws_ink(first_char(ctx_.text, cl, stop))) {
        if (auto got = NativeFont::glyph_bounds(*seg.face, info.codepoint, size)) {
          b = *got;
        } else {
          b.y0 = size / 8 - size;
          b.y1 = size / 8;
        }
      }
      if (b.flag == 1) grp.meta.colored = true;
      grp.meta.y_min = std::min(grp.meta.y_min, b.y0 + pos.y_offset);
      grp.meta.y_max = std::max(grp.meta.y_max, b.y1 + pos.y_offset);
      grp.meta.total_width += pos.x_advance;
      grp.pos_list.push_back({FontShapedInfo{next - cl, info.codepoint, cl - lo}, pos});
    }
    return grp;
  }

  // Text [lo, stop) that the segment's face does not draw, as items in visual order on top of
  // the stack: white space, invisible characters, and what the fallback search gives.
  void missing(uint32_t lo, uint32_t stop, bool rtl, uint8_t lvl, int depth) {
    std::vector<Segment> items;
    auto item = [&](Kind k, uint32_t a, uint32_t b) {
      Segment s;
      s.kind = k;
      s.start = a;
      s.end = b;
      s.rtl = rtl;
      s.level = lvl;
      items.push_back(std::move(s));
    };
    for (uint32_t at = lo; at < stop;) {
      if (!emoji_.empty() && wants_emoji(at) && depth < kMaxFallbackDepth && search_ != nullptr) {
        // Joiners and variation selectors inside an emoji sequence stay with it.
        uint32_t j = at;
        while (j < stop && wants_emoji(j)) ++j;
        if (FallbackSearch* search = search_->search()) {
          fallback_items(items, search, at, j, rtl, lvl, depth);
          at = j;
          continue;
        }
      }
      const Char ch = char_at(ctx_.text, at, stop);
      const bool ws = white_space_advance(ch.c).has_value();
      const bool inv = !ws && is_invisible_format(ch.c);
      uint32_t j = at;
      while (j < stop) {
        const Char x = char_at(ctx_.text, j, stop);
        const bool xws = white_space_advance(x.c).has_value();
        const bool xinv = !xws && is_invisible_format(x.c);
        if (xws != ws || xinv != inv) break;
        j += x.len;
      }
      if (ws || inv) {
        item(ws ? Kind::WhiteSpace : Kind::Invisible, at, j);
      } else if (FallbackSearch* search =
                     depth < kMaxFallbackDepth && search_ != nullptr ? search_->search() : nullptr;
                 search == nullptr) {
        item(Kind::Placeholder, at, j);
      } else {
        fallback_items(items, search, at, j, rtl, lvl, depth);
      }
      at = j;
    }
    if (rtl) std::reverse(items.begin(), items.end());
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack_.push_back(std::move(*it));
  }

  // The runs the search finds for [at, j): shaped with their faces, or placeholders.
  void fallback_items(std::vector<Segment>& items, FallbackSearch* search, uint32_t at, uint32_t j,
                      bool rtl, uint8_t lvl, int depth) {
    for (uint32_t p = at; p < j;) {
      FallbackSearch::Piece piece = search->next(p, j);
      if (piece.end <= p || piece.end > j) piece = FallbackSearch::Piece{j, nullptr};
      if (piece.face) {
        items.push_back(shaped(piece.face, p, piece.end, rtl, lvl, depth + 1));
      } else {
        Segment s;
        s.kind = Kind::Placeholder;
        s.start = p;
        s.end = piece.end;
        s.rtl = rtl;
        s.level = lvl;
        items.push_back(std::move(s));
      }
      p = piece.end;
    }
  }

  void emit_fontless(const Segment& s) {
    const float size = ctx_.font_size;
    if (s.kind == Kind::Placeholder) {
      add_group(res_, NativeFont::placeholder_group(ctx_.text, s.start, s.end, size, s.rtl));
      return;
    }
    TextShapedGroup g;
    g.reversed = s.rtl;
    g.cluster = s.start;
    g.str_len = s.end - s.start;
    g.meta.em = size;
    g.meta.y_min = 0;
    g.meta.y_max = s.kind == Kind::WhiteSpace ? 1.0f : 0.0f;
    for (uint32_t p = s.start; p < s.end;) {
      const Char ch = char_at(ctx_.text, p, s.end);
      const float adv = s.kind == Kind::WhiteSpace ? *white_space_advance(ch.c) * size : 0.0f;
      const uint32_t cp = s.kind == Kind::WhiteSpace ? kGlyphNotFound : 0;
      g.pos_list.push_back({FontShapedInfo{ch.len, cp, p - s.start}, FontShapedPos{adv, 0, 0, 0}});
      g.meta.total_width += adv;
      p += ch.len;
    }
    if (s.rtl) std::reverse(g.pos_list.begin(), g.pos_list.end());
    add_group(res_, std::move(g));
  }

  TextShapedRes& res_;
  const ShapeCtx& ctx_;
  std::span<const uint8_t> levels_;
  FallbackSource* search_;
  BufferPool& pool_;
  std::vector<Segment> stack_;
  std::vector<ByteRange> emoji_;
};

}  // namespace

void shape_segments(TextShapedRes& res, const ShapeCtx& ctx, const FontItemPtr& primary,
                    std::span<const uint8_t> levels, bool rtl, FallbackSource* search) {
  if (ctx.text.empty()) return;
  Shaper(res, ctx, levels, search).run(primary, rtl);
}

}  // namespace orbgui::NativeFont
