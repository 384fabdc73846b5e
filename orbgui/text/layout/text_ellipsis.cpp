/*
 * Cuts overflowing text at the last line that fits and makes room there for an ellipsis symbol.
 * TextEllipsis::layout lays the paragraph out, finds that line and has
 * TruncatedEllipsisLine::build shorten a copy of it, leaving the paragraph's own lines as they
 * were. For selectable text it also builds hit-test data that ends at the kept text. Selection,
 * pointer and caret functions run after layout: they use the cut line where it applies and the
 * paragraph elsewhere, converting between logical and device pixels by the scale.
 */
#include "orbgui/text/layout/text_ellipsis.h"

#include <algorithm>
#include <cmath>

#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"
#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

const Piece& ellipsis_piece_of(const TextLayoutFlow& flow, const PiecePart& part) {
  ORB_ASSERT(part.piece_idx.tag == PieceIdx::Tag::Left && part.piece_idx.idx < flow.pieces.size(),
             "cut line part names piece {} of {}", part.piece_idx.idx, flow.pieces.size());
  return flow.pieces[part.piece_idx.idx];
}

// Parts that fail this test have no clusters to measure, so build can only drop them whole. It
// also guarantees what ellipsis_piece_of asserts.
bool ellipsis_left_with_bytes(const TextLayoutFlow& flow, const PiecePart& part) {
  return part.piece_idx.tag == PieceIdx::Tag::Left && part.str_len > 0 &&
         part.piece_idx.idx < flow.pieces.size();
}

// The clusters of a part as (offset in the flow's text, advance), in visual order. A group
// drawn as one symbol over several characters is one item: cutting inside it would leave
// half a glyph.
void ellipsis_part_items(const Piece& piece, const PiecePart& part,
                         std::vector<std::pair<uint32_t, float>>& out) {
  // Group offsets count from the start of the piece, so the part's range is moved to that base for
  // comparing, and base is added back to each result.
  const auto from = static_cast<uint32_t>(part.cluster - piece.text_pos);
  const uint32_t to = from + part.str_len;
  const auto base = static_cast<uint32_t>(piece.text_pos);
  for (const TextShapedGroup& g : piece.shaped.groups) {
    if (g.cluster + g.str_len <= from || g.cluster >= to) continue;
    if (g.multi_c_symbol) {
      float w = 0;
      for (const auto& [info, pos] : g.pos_list) w += pos.x_advance;
      out.emplace_back(base + g.cluster, w);
      continue;
    }
    // Glyphs of one cluster are adjacent in visual order.
    for (size_t k = 0; k < g.pos_list.size();) {
      const uint32_t c = g.cluster + g.pos_list[k].first.cluster;
      float w = 0;
      while (k < g.pos_list.size() && g.cluster + g.pos_list[k].first.cluster == c) {
        w += g.pos_list[k].second.x_advance;
        ++k;
      }
      // The test comes after the summing loop, so k moves past the glyphs of a cluster outside the
      // part as well.
      if (c >= from && c < to) out.emplace_back(base + c, w);
    }
  }
}

// Selects by text offset and not by position in the list, so it gives the width of the text before
// a cut in either direction.
float ellipsis_items_width(const std::vector<std::pair<uint32_t, float>>& items, uint32_t below) {
  float w = 0;
  for (const auto& [off, iw] : items) {
    if (off < below) w += iw;
  }
  return w;
}

}  // namespace

void EllipsisResult::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "EllipsisResult")
      .field("ellipsis", ellipsis)
      .field("line_top", line_top)
      .field("line_bottom", line_bottom)
      .field("para_idx", para_idx)
      .field("line_idx", line_idx)
      .field("kept_end", kept_end)
      .finish();
}

void TruncatedEllipsisLine::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TruncatedEllipsisLine")
      .field("parts", line.parts.size())
      .field("kept_map", kept_map)
      .field("truncated", truncated)
      .field("width", width)
      .field("ellipsis_x", ellipsis_x)
      .field("left", left)
      .field("kept_end", kept_end)
      .field("rtl", rtl)
      .finish();
}

// Works on a copy of the line in three steps: take width off the end until the symbol fits, place
// what is left together with the symbol, then renumber the parts. A line index out of range leaves
// truncated false and the rest of out untouched.
void TruncatedEllipsisLine::build(const TextLayoutFlow& flow, size_t line_idx, TextAlign align,
                                  TruncatedEllipsisLine& out, float avail, float symbol_w) {
  out.truncated = false;
  if (line_idx >= flow.lines.size()) return;
  out.line = flow.lines[line_idx];
  out.items.clear();
  out.graphemes.clear();
  MeasuredLine& line = out.line;
  auto& parts = line.parts;
  out.rtl = line.bd_lv.rtl();
  out.kept_end = line.cluster + line.str_len;
  float t = 0;
  for (const PiecePart& p : parts) t += p.width;
  const float s = symbol_w;

  std::optional<size_t> cut_part;
  // Walks back from the last part in part_ordered. With avail 100, a symbol of 10 and parts of 60
  // and 50, the total of 120 is too wide.
  for (size_t k = line.part_ordered.size(); k-- > 0 && t + s > avail;) {
    const uint32_t pi = line.part_ordered[k];
    if (pi >= parts.size()) continue;
    PiecePart& part = parts[pi];
    // A part goes whole if the line would still be too wide without it. In the example 60 + 10
    // fits, so the cut falls inside the second part.
    if (!ellipsis_left_with_bytes(flow, part) || avail < t - part.width + s) {
      // The old width leaves the total before the part is zeroed.
      t -= part.width;
      // Zero width marks the part as dropped; the passes below keep only parts with a positive
      // width.
      part.width = 0;
      out.kept_end = std::min(out.kept_end, part.cluster);
      continue;
    }
    const Piece& piece = ellipsis_piece_of(flow, part);
    cut_part = pi;
    out.items.clear();
    ellipsis_part_items(piece, part, out.items);
    out.graphemes.clear();
    const std::string_view text(flow.text);
    const std::string_view part_text =
        part.cluster < text.size() ? text.substr(part.cluster, part.str_len) : std::string_view{};
    auto splitter = orblib::grapheme::thread_splitter();
    if (splitter) {
      (*splitter)->for_each(part_text, [&](std::string_view c) {
        out.graphemes.push_back(static_cast<uint32_t>(c.data() - part_text.data()));
      });
    } else {
      // With no splitter the part has a single cut point at its start, so it is removed as a
      // whole.
      out.graphemes.push_back(0);
    }
    // Tries each grapheme start from the end. With 10 px graphemes the 50 px part shrinks to 40
    // and then 30, where 60 + 30 + 10 fits in 100 and kept_end is the start of its fourth
    // grapheme.
    for (size_t g = out.graphemes.size(); g-- > 0 && t + s > avail;) {
      const uint32_t c = part.cluster + out.graphemes[g];
      // A symbol over several characters counts in full until the cut reaches its first one: a cut
      // before the "i" of "fi" still includes the whole glyph.
      const float kept = ellipsis_items_width(out.items, c);
      const float nw = std::isnan(part.width) ? kept : std::min(part.width, kept);
      t += nw - (std::isnan(part.width) ? 0.0f : part.width);
      part.width = nw;
      out.kept_end = std::min(out.kept_end, c);
    }
  }

  // The last kept part may carry the room of trailing space; the symbol follows its ink.
  for (size_t k = line.part_ordered.size(); k-- > 0;) {
    const uint32_t pi = line.part_ordered[k];
    if (pi >= parts.size() || !(parts[pi].width > 0)) continue;
    PiecePart& part = parts[pi];
    // A part cut above already has the summed width of its clusters, so only an uncut one is
    // measured again. The minimum lets it shrink but not grow.
    if (cut_part != pi && ellipsis_left_with_bytes(flow, part)) {
      std::vector<std::pair<uint32_t, float>> all;
      ellipsis_part_items(ellipsis_piece_of(flow, part), part, all);
      part.width = std::min(part.width, ellipsis_items_width(all, kRemoved));
    }
    break;
  }

  // Summed afresh, since the last part may just have become narrower.
  t = 0;
  for (const PiecePart& p : parts) t += p.width > 0 ? p.width : 0.0f;
  // The kept text and the symbol are aligned as one block: aligning the text alone would
  // push the symbol past the edge of an end-aligned or centred line. The symbol goes on the
  // reading-order end: right of left-to-right text, left of right-to-left text.
  float block = line_align_offset(align, out.rtl, avail, t > 0 ? t + s : t);
  // An unbounded width makes the centred or end offset infinite; such a line starts at 0.
  if (!std::isfinite(block)) block = 0;
  // Right to left at Start, with avail 100, text 80 and symbol 10, block is 10: the symbol takes
  // 10 to 20 and the text 20 to 100.
  const float x0 = out.rtl && t > 0 ? block + s : block;

  // Maps old part indices to new ones. If the middle of three parts is dropped, the map is 0,
  // kRemoved, 1, and an order of 0, 2, 1 becomes 0, 1.
  out.kept_map.assign(parts.size(), kRemoved);
  std::vector<PiecePart> kept;
  kept.reserve(parts.size());
  float x = x0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!(parts[i].width > 0)) continue;
    // Positions are given out anew, so dropped parts leave no gap.
    parts[i].left = x;
    x += parts[i].width;
    out.kept_map[i] = static_cast<uint32_t>(kept.size());
    kept.push_back(parts[i]);
  }
  std::vector<uint32_t> ordered;
  ordered.reserve(kept.size());
  for (const uint32_t pi : line.part_ordered) {
    if (pi < out.kept_map.size() && out.kept_map[pi] != kRemoved) {
      ordered.push_back(out.kept_map[pi]);
    }
  }
  parts = std::move(kept);
  line.part_ordered = std::move(ordered);

  out.width = t;
  out.left = x0;
  if (out.rtl) {
    out.ellipsis_x = t == 0 ? 0.0f : block;
  } else {
    out.ellipsis_x = x0 + t;
  }
  line.str_len = out.kept_end - line.cluster;
  // Set even when nothing had to be removed: a line with room to spare still gets the symbol when
  // text follows it.
  out.truncated = true;
}

TextHitTestLine build_truncated_hit(const TruncatedEllipsisLine& trunc, const TextLayoutFlow& flow,
                                    uint32_t para_start, std::vector<float>& c_xs, float avail) {
  // The normal line build over a copy whose parts end at the kept end: the hidden clusters
  // of a cut part must answer neither a pointer nor a caret.
  MeasuredLine kept = trunc.line;
  std::vector<PiecePart> parts;
  parts.reserve(kept.parts.size());
  for (const PiecePart& p : kept.parts) {
    // Parts without bytes are let through, as they have no hidden text to answer for.
    if (p.cluster >= trunc.kept_end && p.str_len > 0) continue;
    PiecePart q = p;
    // The inner minimum keeps the unsigned subtraction from wrapping. A part at 10 with 8 bytes
    // and a kept end of 13 keeps 3 bytes.
    q.str_len = std::min(q.str_len, trunc.kept_end - std::min(trunc.kept_end, q.cluster));
    parts.push_back(q);
  }
  kept.parts = std::move(parts);
  kept.part_ordered.clear();
  // The old indices no longer match once parts are filtered out, so the order is rebuilt from the
  // new list.
  for (uint32_t i = 0; i < kept.parts.size(); ++i) kept.part_ordered.push_back(i);
  kept.str_len = trunc.kept_end - std::min(trunc.kept_end, kept.cluster);
  return TextHitTestLine::build(flow, kept, para_start, std::isfinite(avail) ? avail : 0.0f, c_xs);
}

std::optional<TruncatedLineHit> TextEllipsis::truncated_hit() const {
  if (!applies()) return std::nullopt;
  TruncatedLineHit t;
  // Points into this object, so the result must not outlive it or be used across another layout.
  t.hit = &hit;
  t.top = info.line_top;
  t.bottom = info.line_bottom;
  t.left = trunc.left;
  t.width = trunc.width;
  t.shown_end = info.kept_end;
  return t;
}

// Brings the paragraph to the given size and works out the cut. It returns early, through finish,
// when overflow is off, the size is unchanged or the text fits.
void TextEllipsis::layout(TextEllipsis& e, LayResSizeCacheWrappable& cache,
                          std::pair<float, float> rect, float scale, bool selectable) {
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  const float rw = std::isfinite(rect.first) && rect.first > 0 ? rect.first : 0.0f;
  const float rh = std::isfinite(rect.second) ? rect.second : 0.0f;
  TextParagraph& para = e.para;
  // A size probe may have laid the paragraph out at another width since the last call. The exact
  // flag stores the width rounded up to half pixels, the form width_matches compares with.
  if (!para.layouted || !LayoutFlow::width_matches(cache.last_lay_width, rw)) {
    text_raw::relayout_at_width(para, cache, scale, true, rw);
  }
  para.last_ui_height = rh;

  auto finish = [&] {
    if (para.width != 0 && !para.tex_refreshed) para.tex_refreshed = true;
  };
  if (!e.overflow) return finish();

  const float w = rw * scale;
  const float h = rh * scale;
  // Only the size is compared, so a change of text, style or alignment goes unnoticed here unless
  // calc_rect is reset.
  if (e.calc_rect && std::fabs(e.calc_rect->first - w) <= kReuseTolerance &&
      std::fabs(e.calc_rect->second - h) <= kReuseTolerance) {
    return finish();
  }
  // The symbol is laid out once as a text of its own and its width kept, so a new symbol or font
  // size needs measured cleared.
  if (!e.measured) {
    e.flow.text = e.symbol;
    auto pass =
        TextLayoutFlow::begin_layout(e.flow, *para.shaper, para.style.font, para.style.px_em, 0);
    TextLayoutFlow::layout(pass);
    e.width = e.symbol.empty() || e.flow.lines.empty() ? 0.0f : e.flow.lines.front().total_width;
    e.measured = true;
  }
  // Cleared before the checks below, so a return without a cut leaves no old one behind.
  e.info = {};
  e.trunc.truncated = false;
  if (para.text.empty()) {
    e.calc_rect.reset();
    return finish();
  }

  const float lh = para.style.line_height_ratio * para.style.px_em;
  size_t fp = 0;
  size_t fl = 0;
  bool stop = false;
  for (size_t p = 0; p < para.paras.size() && !stop; ++p) {
    const SinglePara& sp = para.paras[p];
    for (size_t l = 0; l < sp.lines.size(); ++l) {
      // Stops at the first line whose bottom passes the height, with half a pixel of tolerance.
      // For 15 px lines at 0, 15 and 30 in a height of 40, the second is chosen. The first line is
      // used even if it does not fit, and a height of 0 or less sets no limit.
      if (h > 0 && !(sp.lines[l].top + lh <= h + 0.5f)) {
        stop = true;
        break;
      }
      fp = p;
      fl = l;
    }
  }
  e.alloc_w = w;
  // Recorded before the remaining exits, so the finding that no cut is needed is reused too.
  e.calc_rect = std::pair{w, h};
  if (w == 0 || para.paras.empty() || fl >= para.paras[fp].f.lines.size() ||
      fl >= para.paras[fp].lines.size()) {
    return finish();
  }
  const SinglePara& sp = para.paras[fp];
  const MeasuredLine& ml = sp.f.lines[fl];
  const float extent = ml.parts.empty() ? 0.0f : line_right_x(ml) - line_start_x(ml);
  bool follows = fp + 1 < para.paras.size() || fl + 1 < sp.lines.size();
  // On the very last line only text other than trailing whitespace counts as following. For "ab"
  // and two spaces the end is 2, so a line covering those two bytes has nothing after it.
  if (!follows) {
    const std::string_view text(para.text);
    size_t end = text.find_last_not_of(" \t\r\n\f\v");
    end = end == std::string_view::npos ? 0 : end + 1;
    follows = sp.cluster + ml.cluster + ml.str_len < end;
  }
  if (extent <= w + 0.5f && !follows) return finish();
  TruncatedEllipsisLine::build(sp.f, fl, para.style.align, e.trunc, w, e.width);
  if (!e.trunc.truncated) return finish();
  const float top = sp.lines[fl].top;
  // The kept end counts from the start of this paragraph's flow; adding sp.cluster makes it an
  // offset in the whole text.
  e.info = {true, top, top + lh, fp, fl, sp.cluster + e.trunc.kept_end};
  e.hit = {};
  e.c_xs.clear();
  e.trunc_line_start = 0;
  if (selectable) {
    e.trunc_line_start = sp.cluster + e.trunc.line.cluster;
    e.hit = build_truncated_hit(e.trunc, sp.f, sp.cluster, e.c_xs, w);
  }
  finish();
}

namespace {
float ellipsis_scale_or_one(float scale) {
  return scale > 0 && std::isfinite(scale) ? scale : 1.0f;
}
}  // namespace

// The moving end is stored as given, and only the highlight is clipped to the shown text. From 4
// to 20 with a shown end of 12, the rectangles cover 4 to 12. Old rectangles go first, so
// returning to the start leaves none.
void text_raw::select_to(const TextEllipsis& e, TextSelectState& s, uint32_t index, float scale) {
  scale = ellipsis_scale_or_one(scale);
  s.moving = index;
  s.selections.clear();
  if (index == s.select_start) return;
  uint32_t lo = std::min(index, s.select_start);
  uint32_t hi = std::max(index, s.select_start);
  const auto trunc = e.truncated_hit();
  if (trunc) hi = std::min(hi, trunc->shown_end);
  if (lo >= hi) return;
  for (SelRect r : e.para.selection_rects(lo, hi, trunc ? &*trunc : nullptr)) {
    s.selections.push_back({r.left / scale, r.top / scale, r.right / scale});
  }
}

// Returns whether a selection was under way, including one with no rectangles.
bool text_raw::clear_selection(TextSelectState& s) {
  if (!s.moving) return false;
  s.moving.reset();
  s.selections.clear();
  return true;
}

TextParagraph::IndexAt text_raw::hit_test(const TextEllipsis& e, float x, float y,
                                          std::pair<float, float> origin, float scale) {
  scale = ellipsis_scale_or_one(scale);
  const float px = (x - origin.first) * scale;
  const float py = (y - origin.second) * scale;
  if (const auto trunc = e.truncated_hit()) {
    // A point below the cut line would meet hidden lines, so it answers with the end of the shown
    // text.
    if (py >= trunc->bottom) return {trunc->shown_end, false};
    if (py >= trunc->top) {
      float cx = std::isnan(px) ? trunc->left : px;
      // Pulls a point beside the text or on the symbol to the nearest edge of the kept text. The
      // width is held at 0 or more because std::clamp needs ordered bounds.
      cx = std::clamp(cx, trunc->left, trunc->left + std::max(trunc->width, 0.0f));
      const auto r = trunc->hit->index_at_x(cx);
      if (!r) return {trunc->shown_end, false};
      const uint32_t pos = trunc->hit->pos_of(*r);
      if (pos >= trunc->shown_end) return {trunc->shown_end, false};
      return {pos, r->start};
    }
  }
  return e.para.index_at(px, py);
}

CaretPos text_raw::caret_pos(const TextEllipsis& e, uint32_t index, float scale) {
  scale = ellipsis_scale_or_one(scale);
  CaretPos p;
  const auto trunc = e.truncated_hit();
  // An index in hidden text is first pulled back to the shown end, so its caret stands on the cut
  // line. Indices before that line use the paragraph's own caret.
  if (trunc && std::min(index, trunc->shown_end) >= e.trunc_line_start &&
      e.info.kept_end >= e.trunc_line_start) {
    const uint32_t off = std::min(index, trunc->shown_end) - e.trunc_line_start;
    // c_xs is indexed by byte offset from the start of the cut line; an offset past the table gets
    // the right edge of the kept text.
    p.x = off < e.c_xs.size() ? e.c_xs[off] : trunc->left + trunc->width;
    p.y = trunc->top;
  } else {
    p = e.para.caret_point(index);
  }
  return {p.x / scale, p.y / scale};
}

void TextEllipsis::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextEllipsis")
      .field("symbol", symbol)
      .field("overflow", overflow)
      .field("measured", measured)
      .field("width", width)
      .field("trunc", trunc)
      .field("info", info)
      .field("alloc_w", alloc_w)
      .field("trunc_line_start", trunc_line_start)
      .finish();
}

}  // namespace orbgui
