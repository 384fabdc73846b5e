// The ellipsis of a text widget: after the widget's rectangle is known, the last line that
// fits its height is cut at a grapheme boundary so that the symbol ("...") fits after it, and
// the cut line gets its own hit data. Everything here is device pixels unless a name says
// logical; the widget only calls these functions.
//
//   TextEllipsis e;                 // e.para holds the text and style
//   e.overflow = true;
//   TextEllipsis::layout(e, cache, {w, h}, scale, /*selectable=*/false);
//   if (e.info.ellipsis) ... e.trunc.line, e.trunc.ellipsis_x
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/text/layout/hit_test_line.h"
#include "orbgui/text/layout/lay_res_size_cache.h"
#include "orbgui/text/layout/layout_types.h"
#include "orbgui/text/layout/text_layout_flow.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace orbgui {

struct EllipsisResult {
  bool ellipsis = false;
  float line_top = 0;
  float line_bottom = 0;
  size_t para_idx = 0;
  size_t line_idx = 0;
  uint32_t kept_end = 0;  // in the whole text; 0 when nothing was cut
  friend bool operator==(const EllipsisResult&, const EllipsisResult&) = default;
  void debug_fmt(std::string& out) const;
};

struct TruncatedEllipsisLine {
  static constexpr uint32_t kRemoved = std::numeric_limits<uint32_t>::max();

  MeasuredLine line;                              // the kept parts, re-placed from `left`
  std::vector<std::pair<uint32_t, float>> items;  // clusters of the part that was cut
  std::vector<uint32_t> graphemes;                // grapheme starts of that part, from its start
  std::vector<uint32_t> kept_map;                 // per original part: its kept index or kRemoved
  bool truncated = false;
  float width = 0;
  float ellipsis_x = 0;
  float left = 0;
  uint32_t kept_end = 0;  // in the flow's text
  bool rtl = false;

  // Cuts line `line_idx` of `flow` so that it plus a symbol of width `symbol_w` fits in
  // `avail`; leaves `truncated` false for an index out of range.
  static void build(const TextLayoutFlow& flow, size_t line_idx, TextAlign align,
                    TruncatedEllipsisLine& out, float avail, float symbol_w);
  void debug_fmt(std::string& out) const;
};

// Hit data of a cut line as for a normal line, over the kept bytes only; `c_xs` gets one
// caret x per kept byte and the kept end.
TextHitTestLine build_truncated_hit(const TruncatedEllipsisLine& trunc, const TextLayoutFlow& flow,
                                    uint32_t para_start, std::vector<float>& c_xs, float avail);

class TextEllipsis {
 public:
  // A change of the rectangle by at most this (device pixels) keeps the last result.
  static constexpr float kReuseTolerance = 0.1f;

  TextParagraph para;
  std::string symbol = "...";
  bool overflow = false;
  bool measured = false;
  float width = 0;  // the symbol's
  TextLayoutFlow flow;
  TruncatedEllipsisLine trunc;
  EllipsisResult info;
  float alloc_w = 0;
  std::optional<std::pair<float, float>> calc_rect;
  uint32_t trunc_line_start = 0;
  TextHitTestLine hit;
  std::vector<float> c_xs;

  // The prepare-pass step over the widget's rectangle (logical size) at `scale` device
  // pixels per logical pixel: relayout at the width, then find and cut the last line.
  static void layout(TextEllipsis& e, LayResSizeCacheWrappable& cache, std::pair<float, float> rect,
                     float scale, bool selectable);
  // Forces the next `layout` to recompute (text, style or mode changed).
  void reset() { calc_rect.reset(); }
  // Whether painting shows the cut line.
  bool applies() const {
    return info.ellipsis && trunc.truncated && info.para_idx < para.paras.size();
  }
  // The cut line as the paragraph's hit queries take it; none when no line is cut.
  std::optional<TruncatedLineHit> truncated_hit() const;
  void debug_fmt(std::string& out) const;
};

// The selection of a selectable text widget: the anchor, the moving end while a selection
// is active, and its rectangles in logical pixels.
struct TextSelectState {
  uint32_t select_start = 0;
  std::optional<uint32_t> moving;
  std::vector<SelRect> selections;
};

// The selectable-text routines of the text widget over its ellipsis state. Points are widget
// coordinates in logical pixels; `origin` is where the text starts in them. The widget
// (ui/ui_text/text_raw.h) offers them as its static members.
namespace text_raw {
// Sets the moving end and recomputes the rectangles; a cut line selects only what it shows.
void select_to(const TextEllipsis& e, TextSelectState& s, uint32_t index, float scale);
// Drops an active selection; true when there was one (the widget then asks for a tick).
bool clear_selection(TextSelectState& s);
// The byte under a point: at or below a cut line's band its last shown byte.
TextParagraph::IndexAt hit_test(const TextEllipsis& e, float x, float y,
                                std::pair<float, float> origin, float scale);
// The caret of a byte in logical pixels; on a cut line at most its shown end.
CaretPos caret_pos(const TextEllipsis& e, uint32_t index, float scale);
}  // namespace text_raw

}  // namespace orbgui
