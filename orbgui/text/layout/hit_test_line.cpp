#include "orbgui/text/layout/hit_test_line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orbgui/text/layout/layout_types.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Cluster {
  uint32_t pos;
  uint32_t len;
  float width;
};

// The clusters of bytes [from, to) of a piece (piece-relative), in reading order. A group
// may run over many lines, so only the glyphs of the range are visited.
void piece_clusters(const Piece& piece, uint32_t from, uint32_t to, std::vector<Cluster>& out) {
  const auto& groups = piece.shaped.groups;
  const size_t n = groups.size();
  const bool rtl = piece.bd_lv.rtl();
  for (size_t gi = 0; gi < n; ++gi) {
    const TextShapedGroup& g = groups[rtl ? n - 1 - gi : gi];
    if (g.cluster + g.str_len <= from || g.cluster >= to) continue;
    const size_t m = g.pos_list.size();
    const auto& pl = g.pos_list;
    auto at = [&](size_t k) -> const std::pair<FontShapedInfo, FontShapedPos>& {
      return pl[g.reversed ? m - 1 - k : k];
    };
    auto cl = [&](size_t k) { return g.cluster + at(k).first.cluster; };
    size_t lo = 0;
    size_t hi = m;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (cl(mid) < from) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    for (size_t k = lo; k < m && cl(k) < to;) {
      const uint32_t c = cl(k);
      float w = 0;
      while (k < m && cl(k) == c) {
        w += at(k).second.x_advance;
        ++k;
      }
      const uint32_t end = k < m ? cl(k) : g.cluster + g.str_len;
      out.push_back({c, end > c ? end - c : 0, w});
    }
  }
}

struct PendingExt {
  float left;
  float width;
  uint32_t item;
  uint8_t flg;
};

}  // namespace

void HitSegMeta::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "HitSegMeta")
      .field("id", id)
      .field("bd_lv", bd_lv)
      .field("is_ext", is_ext)
      .field("item_idx", item_idx)
      .finish();
}

void HitTestSeg::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "HitTestSeg")
      .field("flg", flg)
      .field("meta", meta)
      .field("width", width)
      .field("left", left)
      .finish();
}

void TextHitTestLine::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextHitTestLine")
      .field("text_pieces", text_pieces)
      .field("text_items", text_items)
      .field("items", items.size())
      .field("line", line)
      .field("seg_id", seg_id)
      .finish();
}

float line_start_x(const MeasuredLine& line) {
  return line.parts.empty() ? 0.0f : line.parts.front().left;
}
float line_right_x(const MeasuredLine& line) {
  return line.parts.empty() ? 0.0f : line.parts.back().left + line.parts.back().width;
}
float line_end_x(const MeasuredLine& line) {
  return line.bd_lv.rtl() ? line_start_x(line) : line_right_x(line);
}
bool is_at_line_end(const MeasuredLine& line, float x) {
  return line.bd_lv.rtl() ? x <= line_start_x(line) : x >= line_right_x(line);
}

TextHitTestLine TextHitTestLine::build(const TextLayoutFlow& flow, const MeasuredLine& mline,
                                       uint32_t base, float width, std::vector<float>& c_xs) {
  TextHitTestLine h;
  const uint32_t line_start = base + mline.cluster;
  const uint32_t line_end = line_start + mline.str_len;
  // Slot 0 is the left edge item; the right edge goes last.
  h.items.push_back(HitItem{});
  thread_local std::vector<PendingExt> exts;
  thread_local std::vector<Cluster> clusters;
  exts.clear();
  float minx = std::numeric_limits<float>::infinity();
  float maxx = -std::numeric_limits<float>::infinity();
  uint8_t base_lv = 255;
  for (const PiecePart& part : mline.parts) {
    ++h.text_pieces;
    // The empty line of an empty text names a piece that was never shaped.
    if (part.piece_idx.tag != PieceIdx::Tag::Left || part.piece_idx.idx >= flow.pieces.size()) {
      continue;
    }
    const Piece& piece = flow.pieces[part.piece_idx.idx];
    const auto rel = static_cast<uint32_t>(part.cluster - piece.text_pos);
    clusters.clear();
    piece_clusters(piece, rel, rel + part.str_len, clusters);
    if (part.bd_lv.rtl()) std::reverse(clusters.begin(), clusters.end());
    const size_t first = h.items.size();
    float x = part.left;
    for (const Cluster& c : clusters) {
      HitItem it;
      it.pos = base + static_cast<uint32_t>(piece.text_pos) + c.pos;
      it.len = c.len;
      it.x = x;
      it.width = c.width;
      it.level = part.bd_lv;
      h.items.push_back(it);
      x += c.width;
      ++h.text_items;
    }
    if (h.items.size() == first) continue;
    minx = std::min(minx, part.left);
    maxx = std::max(maxx, x);
    base_lv = std::min<uint8_t>(base_lv, part.bd_lv);
    const float room = part.left + part.width - x;
    if (room > 0.01f) {
      exts.push_back({x, room, static_cast<uint32_t>(h.items.size() - 1), 0});
    }
  }
  if (base_lv == 255) base_lv = mline.bd_lv;
  const bool rtl_line = (base_lv & 1) != 0;
  if (h.items.size() == 1) {
    const float x = line_align_offset(TextAlign::Start, rtl_line, width, 0);
    minx = maxx = std::isfinite(x) ? x : 0.0f;
    if (!mline.parts.empty()) minx = maxx = line_start_x(mline);
  }
  // Parts come in visual order and items advance left to right inside them, so the items
  // are sorted already unless parts overlap; then sort them and follow with the extensions.
  const auto by_x = [](const HitItem& a, const HitItem& b) {
    return a.x < b.x || (a.x == b.x && a.width < b.width);
  };
  if (!std::is_sorted(h.items.begin() + 1, h.items.end(), by_x)) {
    std::vector<uint32_t> perm(h.items.size() - 1);
    std::iota(perm.begin(), perm.end(), 1u);
    std::stable_sort(perm.begin(), perm.end(),
                     [&](uint32_t a, uint32_t b) { return by_x(h.items[a], h.items[b]); });
    std::vector<uint32_t> where(h.items.size(), 0);
    std::vector<HitItem> sorted{h.items[0]};
    for (size_t i = 0; i < perm.size(); ++i) {
      where[perm[i]] = static_cast<uint32_t>(i + 1);
      sorted.push_back(h.items[perm[i]]);
    }
    for (PendingExt& e : exts) e.item = where[e.item];
    h.items = std::move(sorted);
  }
  HitItem left_edge;
  left_edge.edge = true;
  left_edge.x = minx;
  left_edge.level = base_lv;
  left_edge.pos = rtl_line ? line_end : line_start;
  HitItem right_edge = left_edge;
  right_edge.x = maxx;
  right_edge.pos = rtl_line ? line_start : line_end;
  h.items[0] = left_edge;
  h.items.push_back(right_edge);
  const auto n_items = static_cast<uint32_t>(h.items.size());
  const uint32_t end_edge = rtl_line ? 0 : n_items - 1;
  h.items[0].after = 0;
  h.items[n_items - 1].after = n_items - 1;

  // Reading order: the item after each one is the one holding the next byte, found through
  // a table by line offset rather than a sort.
  {
    thread_local std::vector<uint32_t> by_offset;
    by_offset.assign(size_t(mline.str_len) + 1, kNone);
    for (uint32_t i = 1; i + 1 < n_items; ++i) {
      const uint32_t off = h.items[i].pos - line_start;
      if (off < by_offset.size()) by_offset[off] = i;
    }
    uint32_t prev = kNone;
    for (const uint32_t i : by_offset) {
      if (i == kNone) continue;
      if (prev != kNone) h.items[prev].after = i;
      prev = i;
    }
    if (prev != kNone) h.items[prev].after = end_edge;
  }

  // Segments in visual order as they are made: the left room, the items with the room their
  // parts leave, the right edge, the right room. Only overlapping parts need the sort.
  h.line.reserve(n_items + exts.size() + 2);
  auto push_item = [&](uint32_t i) {
    HitItem& it = h.items[i];
    HitTestSeg s;
    s.meta.id = h.seg_id++;
    s.meta.bd_lv = it.level;
    s.meta.item_idx = i;
    s.left = it.x;
    s.width = it.width;
    // A boundary between two characters of one direction belongs to the one that follows
    // in reading order.
    if (!it.edge) s.flg = it.rtl() ? kSegOwnsRight : kSegOwnsLeft;
    it.key = s.meta.id;
    h.line.push_back(s);
  };
  auto push_ext = [&](float left, float w, uint32_t item, uint8_t flg) {
    HitTestSeg s;
    s.meta.id = h.seg_id++;
    s.meta.bd_lv = h.items[item].level;
    s.meta.is_ext = true;
    s.meta.item_idx = item;
    s.flg = flg;
    s.left = left;
    s.width = w;
    h.line.push_back(s);
  };
  if (minx > 0) push_ext(0, minx, 0, kSegOwnsLeft | kSegFromEnd);
  // Room at the line's right end goes after the right edge, which has no width.
  size_t e = 0;
  std::optional<PendingExt> late;
  for (uint32_t i = 0; i + 1 < n_items; ++i) {
    push_item(i);
    for (; e < exts.size() && exts[e].item == i; ++e) {
      if (exts[e].left >= maxx && !late) {
        late = exts[e];
        continue;
      }
      push_ext(exts[e].left, exts[e].width, exts[e].item, kSegOwnsLeft | kSegOwnsRight);
    }
  }
  push_item(n_items - 1);
  if (late) push_ext(late->left, late->width, late->item, kSegOwnsLeft | kSegOwnsRight);
  for (; e < exts.size(); ++e) {
    push_ext(exts[e].left, exts[e].width, exts[e].item, kSegOwnsLeft | kSegOwnsRight);
  }
  const float right_w = std::max(width, maxx) - maxx;
  if (right_w > 0) push_ext(maxx, right_w, n_items - 1, kSegOwnsRight);
  const auto by_left = [](const HitTestSeg& a, const HitTestSeg& b) {
    return a.left < b.left || (a.left == b.left && a.width < b.width);
  };
  if (!std::is_sorted(h.line.begin(), h.line.end(), by_left)) {
    std::stable_sort(h.line.begin(), h.line.end(), by_left);
  }

  // Caret table: each cluster's reading-order start, the line end, and bytes inside a
  // character at the character's start.
  c_xs.assign(size_t(mline.str_len) + 1, -1.0f);
  for (uint32_t i = 1; i + 1 < n_items; ++i) {
    const HitItem& it = h.items[i];
    const uint32_t off = it.pos - line_start;
    if (off < c_xs.size()) c_xs[off] = it.start_x();
  }
  c_xs[mline.str_len] = mline.parts.empty() ? h.items[end_edge].x : line_end_x(mline);
  if (c_xs[0] < 0) c_xs[0] = h.items[rtl_line ? n_items - 1 : 0].x;
  for (size_t k = 1; k < c_xs.size(); ++k) {
    if (c_xs[k] < 0) c_xs[k] = c_xs[k - 1];
  }
  return h;
}

std::optional<HitResult> TextHitTestLine::index_at_x(float x) const {
  if (line.empty() || std::isnan(x)) return std::nullopt;
  if (x < line.front().left || x > line.back().right()) return std::nullopt;
  const auto lo = static_cast<size_t>(
      std::lower_bound(line.begin(), line.end(), x,
                       [](const HitTestSeg& s, float v) { return s.right() < v; }) -
      line.begin());
  size_t pick = lo;
  for (size_t j = lo; j < line.size() && line[j].left <= x; ++j) {
    const HitTestSeg& s = line[j];
    if ((s.left < x && x < s.right()) || (x == s.left && (s.flg & kSegOwnsLeft)) ||
        (x == s.right() && (s.flg & kSegOwnsRight))) {
      pick = j;
      break;
    }
  }
  if (pick >= line.size()) pick = line.size() - 1;
  const HitTestSeg& s = line[pick];
  ORB_ASSERT(s.meta.item_idx < items.size(), "segment item {} past {}", s.meta.item_idx,
             items.size());
  float rx = x - s.left;
  uint32_t idx = s.meta.item_idx;
  if (s.meta.is_ext) rx = (s.flg & kSegFromEnd) ? rx - s.width : rx + items[idx].width;
  if (items[idx].edge) {
    const auto n = static_cast<uint32_t>(items.size());
    if (n <= 2) {
      const bool start_edge = items[idx].rtl() ? idx + 1 == n : idx == 0;
      return HitResult{idx, start_edge, items[idx].x};
    }
    // Beyond the line's ends a point answers the outer edge of the character there, which
    // on a mixed line need not be the line's first or last in reading order.
    const bool left = idx == 0;
    idx = left ? 1 : n - 2;
    rx = left ? 0 : items[idx].width;
  }
  const HitItem& it = items[idx];
  bool before = rx <= it.width / 2;
  if (it.rtl()) before = !before;
  if (!before) return HitResult{it.after, false, items[it.after].start_x()};
  const bool start = it.rtl() ? rx <= it.width : rx >= 0;
  return HitResult{idx, start, rx <= it.width / 2 ? it.x : it.x + it.width};
}

std::optional<float> TextHitTestLine::nearest_caret_x(float x) const {
  std::optional<float> left;
  std::optional<float> right;
  for (const HitTestSeg& s : line) {
    if (s.meta.is_ext) continue;
    for (const float e : {s.left, s.right()}) {
      if (e <= x && (!left || e > *left)) left = e;
      if (e >= x && (!right || e < *right)) right = e;
    }
  }
  if (!left) return right;
  if (!right) return left;
  return (x - *left) <= (*right - x) ? left : right;
}

}  // namespace orbgui
