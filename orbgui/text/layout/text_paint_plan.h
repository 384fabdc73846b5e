// What painting a laid-out text draws, worked out without a GPU: the selection rectangles
// and, per visible part, one slice of its piece's shaped run with the baseline and clip it is
// drawn at. The ui layer hands each slice to the glyph cache. Positions are logical pixels;
// a slice's trim and width are physical pixels of the run, as the glyph cache takes them.
//
//   TextPaintPlan plan;
//   plan_text_raw(e, rect, clip, scale, &selections, plan);
//   for (const TextPaintSlice& s : plan.slices) draw(s);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orbgui/text/layout/text_ellipsis.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace orbgui {

struct TextRect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  bool empty() const { return !(right > left) || !(bottom > top); }
  TextRect intersect(const TextRect& o) const;
  friend bool operator==(const TextRect&, const TextRect&) = default;
  void debug_fmt(std::string& out) const;
};

struct TextPaintSlice {
  const TextShapedRes* shaped = nullptr;
  uint32_t text_pos = 0;  // the part's first byte in the whole text (marker styles)
  float trim = 0;         // physical pixels of the run skipped before the slice
  float width = 0;        // physical pixels drawn
  float x = 0;            // where the slice's left edge lands
  float baseline = 0;
  TextRect clip;
  bool symbol = false;  // the ellipsis symbol
};

struct TextPaintPlan {
  std::vector<TextRect> selection;
  std::vector<TextPaintSlice> slices;
  void clear() {
    selection.clear();
    slices.clear();
  }
};

// The baseline below a line's top: half the leading plus 0.875 em.
float text_baseline_offset(float line_height_ratio, float font_size);

// The slice of one part at `x_offset` (the line's left) and `baseline`, clipped; nothing for
// a part not backed by a piece or outside the clip.
void plan_piece_part(const std::vector<Piece>& pieces, const PiecePart& part, uint32_t base,
                     const TextRect& clip, float x_offset, float baseline, float scale,
                     std::vector<TextPaintSlice>& out);
// Every visible line of the paragraph inside `clip`, the text's top left at `rect`'s minus
// the offsets. Lines outside the clip are skipped by their tops, not walked.
void plan_paint_lines(const TextParagraph& para, const TextRect& rect, const TextRect& clip,
                      float x_offset, float y_offset, float scale,
                      std::vector<TextPaintSlice>& out);
// The selection band of each segment (logical: x start, line top, x end): one font size
// high below the half leading, snapped to physical pixels, inside `rect`.
void plan_paint_selection(const TextParagraph& para, const TextRect& rect,
                          std::span<const SelRect> segments, float x_offset, float y_offset,
                          float scale, std::vector<TextRect>& out);
// The text widget's paint: selection, then the lines, or with an ellipsis the lines above
// the cut line, the cut line and the symbol.
void plan_text_raw(const TextEllipsis& e, const TextRect& rect, const TextRect& clip, float scale,
                   std::span<const SelRect> selections, TextPaintPlan& out);

}  // namespace orbgui
