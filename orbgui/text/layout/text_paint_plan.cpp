/*
 * Turns a laid-out paragraph into selection bands and shaped-run slices that can be drawn later.
 * plan_text_raw adds the selection first, then has plan_paint_lines find the visible lines, and
 * each part of a line goes through plan_piece_part to be clipped. Layout values are physical
 * pixels and are divided by the scale to meet the logical rects. Results are appended to the
 * output vectors, which are not cleared here. Slices point into the paragraph's or symbol's
 * pieces, so those must stay in place until the slices are drawn.
 */
#include "orbgui/text/layout/text_paint_plan.h"

#include <algorithm>
#include <cmath>

#include "orblib/common/debug_text.h"

namespace orbgui {

namespace {

// Zero, negative, NaN and infinite scales become 1, so the divisions by the scale below stay
// defined.
float paint_scale_or_one(float s) {
  return s > 0 && std::isfinite(s) ? s : 1.0f;
}

// To the physical pixel grid, halves away from zero.
float paint_snap(float v, float s) {
  // At scale 1.5, 10.3 becomes 15.45, rounds to 15 and comes back as 10. The scale must not be
  // zero.
  return std::round(v * s) / s;
}

}  // namespace

// Rects that do not overlap give crossed edges instead of a zero rect; empty() reports those as
// empty.
TextRect TextRect::intersect(const TextRect& o) const {
  return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom)};
}

void TextRect::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "TextRect")
      .field("left", left)
      .field("top", top)
      .field("right", right)
      .field("bottom", bottom)
      .finish();
}

float text_baseline_offset(float line_height_ratio, float font_size) {
  // With ratio 1.5 and size 16 this is (0.25 + 0.875) * 16 = 18.
  return ((line_height_ratio - 1.0f) * 0.5f + 1.0f - 0.125f) * font_size;
}

void plan_piece_part(const std::vector<Piece>& pieces, const PiecePart& part, uint32_t base,
                     const TextRect& clip, float x_offset, float baseline, float scale,
                     std::vector<TextPaintSlice>& out) {
  if (part.piece_idx.tag != PieceIdx::Tag::Left || part.piece_idx.idx >= pieces.size()) return;
  // Written as a negated comparison so that a NaN width is dropped too.
  if (!(part.width > 0) || clip.empty()) return;
  const Piece& piece = pieces[part.piece_idx.idx];
  const float s = paint_scale_or_one(scale);
  // A right-to-left run is shaped in visual order while offsets count from its logical
  // start, its right end: the slice is mirrored inside the run.
  float trim = part.bd_lv.rtl() ? piece.shaped.meta.total_width - part.shaped_offset - part.width
                                : part.shaped_offset;
  // For a run 100 wide, offset 30 and part width 20, trim is 30 left to right and 100 - 30 - 20 =
  // 50 right to left. Float rounding can push the mirrored value just below zero, hence the floor.
  if (!std::isfinite(trim) || trim < 0) trim = 0;
  float x = x_offset + part.left / s;
  float w = part.width;
  if (!std::isfinite(x)) return;
  // Clip the destination here: the glyph cache measures its visible width from the left
  // edge it is given.
  if (x < clip.left) {
    // The overhang is logical, while trim and width are physical. With clip.left 10, x 4 and scale
    // 2, cut is 12: trim grows by 12 and the width shrinks by 12.
    const float cut = (clip.left - x) * s;
    trim += cut;
    w -= cut;
    x = clip.left;
  }
  // Clipping on the right only shortens the slice. A part wholly past the edge gets a negative
  // width and is dropped by the next test.
  w = std::min(w, (clip.right - x) * s);
  if (!(w > 0)) return;
  TextPaintSlice sl;
  sl.shaped = &piece.shaped;
  sl.text_pos = base + part.cluster;
  sl.trim = trim;
  sl.width = w;
  sl.x = x;
  sl.baseline = baseline;
  sl.clip = clip;
  out.push_back(sl);
}

void plan_paint_lines(const TextParagraph& para, const TextRect& rect, const TextRect& clip,
                      float x_offset, float y_offset, float scale,
                      std::vector<TextPaintSlice>& out) {
  if (para.width == 0 || clip.empty()) return;
  const float s = paint_scale_or_one(scale);
  const float em = para.style.px_em / s;
  const float lh = para.style.line_height_ratio * em;
  const float base_off = text_baseline_offset(para.style.line_height_ratio, em);
  // The offsets scroll the text: a larger y_offset moves the lines up.
  const float top0 = rect.top - y_offset;
  const float left = rect.left - x_offset;
  // The first paragraph whose bottom is below the clip top.
  const auto first = std::partition_point(
      para.paras.begin(), para.paras.end(),
      [&](const SinglePara& p) { return top0 + (p.top + p.height) / s <= clip.top; });
  for (auto it = first; it != para.paras.end(); ++it) {
    const SinglePara& sp = *it;
    if (top0 + sp.top / s >= clip.bottom) break;
    // A paragraph past the line limit has its own lines cleared while the flow still holds the
    // measured one; taking the smaller count draws nothing for it.
    const size_t n = std::min(sp.lines.size(), sp.f.lines.size());
    const auto lb =
        std::partition_point(sp.lines.begin(), sp.lines.begin() + static_cast<ptrdiff_t>(n),
                             [&](const ParaLine& l) { return top0 + l.top / s + lh <= clip.top; });
    for (size_t li = static_cast<size_t>(lb - sp.lines.begin()); li < n; ++li) {
      const float top = top0 + sp.lines[li].top / s;
      // Tops only grow down the text, so later paragraphs cannot be visible either.
      if (top >= clip.bottom) return;
      const MeasuredLine& ml = sp.f.lines[li];
      TextRect lc = clip;
      // Kept within the clip; if the padding reaches the bottom, the rect is empty and the line's
      // parts are skipped.
      lc.top = std::max(clip.top, std::min(clip.bottom, top + ml.pad_top / s));
      for (const PiecePart& part : ml.parts) {
        plan_piece_part(sp.f.pieces, part, sp.cluster, lc, left, top + base_off, s, out);
      }
    }
  }
}

void plan_paint_selection(const TextParagraph& para, const TextRect& rect,
                          std::span<const SelRect> segments, float x_offset, float y_offset,
                          float scale, std::vector<TextRect>& out) {
  if (para.width == 0) return;
  const float s = paint_scale_or_one(scale);
  const float em = para.style.px_em / s;
  const float lh = para.style.line_height_ratio * em;
  const float half_leading = (para.style.line_height_ratio - 1.0f) * 0.5f * em;
  const float d = rect.left - x_offset;
  const float rect_top = paint_snap(rect.top, s);
  for (const SelRect& seg : segments) {
    const float y = seg.top - y_offset;
    if (!(y < rect.bottom - rect.top) || !(y + lh > 0)) continue;
    // The bottom is derived from this snapped top. With ratio 1.5, em 16, scale 1, rect.top 0 and
    // y 24, the half leading is 4 and the band runs from 28 to 44.
    const float top = std::max(rect_top, paint_snap(rect.top + half_leading + y, s));
    const float bottom = paint_snap(std::min(rect.bottom, top + em), s);
    if (rect.top > bottom) continue;
    const TextRect r{std::max(seg.left + d, rect.left), top, std::min(seg.right + d, rect.right),
                     bottom};
    if (r.right - r.left > 0 && r.bottom > r.top) out.push_back(r);
  }
}

void plan_text_raw(const TextEllipsis& e, const TextRect& rect, const TextRect& clip, float scale,
                   std::span<const SelRect> selections, TextPaintPlan& out) {
  const TextRect vis = rect.intersect(clip);
  if (vis.empty()) return;
  const TextParagraph& para = e.para;
  if (para.text.empty()) return;
  const float s = paint_scale_or_one(scale);
  // The bands are bounded by rect, not by the clip.
  plan_paint_selection(para, rect, selections, 0, 0, s, out.selection);
  if (!e.applies()) {
    plan_paint_lines(para, rect, vis, 0, 0, s, out.slices);
    return;
  }
  const float y = rect.top + e.info.line_top / s;
  TextRect above = vis;
  // Ending just above the cut line makes plan_paint_lines stop before it, so it is not drawn
  // twice. If the cut line is the first one, this rect is empty.
  above.bottom = std::min(vis.bottom, std::max(rect.top, y - 0.01f));
  plan_paint_lines(para, rect, above, 0, 0, s, out.slices);

  // The index is used unchecked, so the ellipsis must have been worked out for the paragraphs as
  // they are now.
  const SinglePara& sp = para.paras[e.info.para_idx];
  const float em = para.style.px_em / s;
  const float baseline = y + text_baseline_offset(para.style.line_height_ratio, em);
  TextRect cut = vis;
  cut.top = std::max(vis.top, std::min(rect.bottom, y + e.trunc.line.pad_top / s));
  for (const PiecePart& part : e.trunc.line.parts) {
    plan_piece_part(sp.f.pieces, part, sp.cluster, cut, rect.left, baseline, s, out.slices);
  }
  if (e.flow.lines.empty()) return;
  // Held at the right edge, where a symbol with no room gets an empty clip and draws nothing.
  const float sym_left = std::min(rect.right, rect.left + e.trunc.ellipsis_x / s);
  TextRect sym = vis;
  sym.left = std::max(vis.left, sym_left);
  sym.top = std::max(vis.top, y);
  const size_t before = out.slices.size();
  for (const PiecePart& part : e.flow.lines.front().parts) {
    plan_piece_part(e.flow.pieces, part, 0, sym, sym_left, baseline, s, out.slices);
  }
  // Only slices added since `before` are the symbol's; earlier ones belong to the text.
  for (size_t i = before; i < out.slices.size(); ++i) out.slices[i].symbol = true;
}

}  // namespace orbgui
