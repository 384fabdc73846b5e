// A multi-line text laid out for the text widgets: split into paragraphs at LF, U+2028 and
// U+2029, one `TextLayoutFlow` per paragraph, measured once at unbounded width (a line-limited
// text measures only a prefix first), then wrapped at a width under the line limit and stacked
// with line height and paragraph spacing. All sizes are device pixels.
//
//   TextParagraph p;
//   p.text = "first\nsecond";
//   p.fit_width(320);            // measures itself; p.height, p.paras[i].lines after it
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbgui/text/font_properties.h"
#include "orbgui/text/layout/hit_test_line.h"
#include "orbgui/text/layout/layout_types.h"
#include "orbgui/text/layout/shaper.h"
#include "orbgui/text/layout/text_layout_flow.h"

namespace orbgui {

struct TextParaStyle {
  TextAlign align = TextAlign::Start;
  FontProperties font;
  float px_em = 16.0f;
  float line_height_ratio = 1.5f;
  float para_spacing_ratio = 0.25f;
  void debug_fmt(std::string& out) const;
};

// One wrapped line of a paragraph.
struct ParaLine {
  float top = 0;
  uint32_t cluster = 0;
  uint32_t str_len = 0;
  void debug_fmt(std::string& out) const;
};

// One paragraph: its flow and, after layout, its lines.
struct SinglePara {
  float top = 0;
  float height = 0;
  uint32_t cluster = 0;
  TextLayoutFlow f;
  std::vector<ParaLine> lines;
  // Selectable text only: per line, its hit data and the caret x of each of its bytes
  // (`str_len` + 1 entries).
  std::vector<TextHitTestLine> hits;
  std::vector<std::vector<float>> c_xs;

  // Moves every line to its offset for `align` in `width` without wrapping again.
  void realign(TextAlign align, float width);
  void debug_fmt(std::string& out) const;
};

// Every run keeps the style's font.
struct TextParaStylerPlain {
  void debug_fmt(std::string& out) const { out += "TextParaStylerPlain"; }
};

// Marked byte ranges drawn in a marker colour and, with `bolder`, one weight heavier.
struct TextParaStylerColorsMarkerRaw {
  struct MarkPiece {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t color_idx = 0;  // into the palette; unused with one colour
  };
  // Opaque black, the colour of a palette index past the palette.
  static constexpr uint32_t kPastPalette = 0xff000000;

  bool bolder = false;
  std::vector<MarkPiece> pieces;  // sorted by start, not overlapping
  // One marker colour, or a palette indexed by the pieces.
  std::variant<uint32_t, std::vector<uint32_t>> color = uint32_t{0};

  struct RunStyle {
    uint32_t color = 0;
    FontWeight weight = FontWeight::Normal;
  };
  // The colour and weight of the run that starts at `pos`, at paint time; positions are
  // asked in increasing order after `reset_cursor`.
  RunStyle style_at(uint32_t pos, uint32_t base_color, FontWeight base_weight);
  // The layout feed of a paragraph at `base` of `para_len` bytes: how many bytes of a run
  // to feed at paragraph position `pos`, with the pass's weight set for them.
  uint32_t fill_line(FlowLayouter& pass, std::string_view para, uint32_t base, uint32_t pos,
                     uint32_t run_len, FontWeight base_weight);
  void reset_cursor() { cursor_ = 0; }
  void debug_fmt(std::string& out) const;

 private:
  size_t cursor_ = 0;
};

using TextParaStyler = std::variant<TextParaStylerPlain, TextParaStylerColorsMarkerRaw>;

// A caret: its x and the top of its line, in device pixels from the paragraph's top left.
struct CaretPos {
  float x = 0;
  float y = 0;
  friend bool operator==(const CaretPos&, const CaretPos&) = default;
};
struct CaretRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};
// The caret drawn for a position: one pixel left of it, two wide, a line high.
inline CaretRect caret_rect(CaretPos p, float line_height) {
  return {p.x - 1, p.y, 2, line_height};
}

// One selection rectangle on a line.
struct SelRect {
  float left = 0;
  float top = 0;
  float right = 0;
  friend bool operator==(const SelRect&, const SelRect&) = default;
};

// The one line a text shows when it is cut to a single line with an ellipsis: its hit data,
// its vertical band and the last byte it shows.
struct TruncatedLineHit {
  const TextHitTestLine* hit = nullptr;
  float top = 0;
  float bottom = 0;
  float width = 0;
  uint32_t shown_end = 0;
  // Where the kept text starts: the alignment offset of a centred, end-aligned or
  // right-to-left line.
  float left = 0;
};

// The next line separator at or after `pos`: its byte position and character.
std::optional<std::pair<size_t, char32_t>> next_line_separator(std::string_view text, size_t pos);

class TextParagraph {
 public:
  static constexpr uint32_t kUnlimited = std::numeric_limits<uint32_t>::max();

  bool selectable = false;
  bool rp_uncommon_chars = false;
  bool measured = false;
  bool layouted = false;
  bool tex_refreshed = false;
  bool ctx_rtl = false;
  bool measured_not_enough = false;
  bool layout_max_line_enough = false;
  bool auto_relayout = true;
  WordBreak word_break = WordBreak::Normal;
  BidiFlatType bd_flat_ty = BidiFlatType::NoFlat;
  TextParaStyle style;
  uint32_t max_line = kUnlimited;
  float max_width_px = 0;
  float width = 0;
  float height = 0;
  std::string text;
  size_t measured_to = 0;
  size_t layouted_to = 0;
  TextParaStyler styler;
  std::vector<SinglePara> paras;
  std::optional<uint32_t> v_caret_move_base;
  std::optional<uint32_t> v_last_caret_move;
  float last_ui_height = 0;
  // What shapes the pieces; the font system unless a test sets another.
  Shaper* shaper = &font_system_shaper();

  // Marks both passes stale (and with `drop_paras` drops every paragraph, so all shaping
  // is redone); a paragraph that was laid out and auto-relayouts runs both passes again.
  void set_dirty_and_relayout(bool drop_paras);
  // The measure pass; nothing when it is current.
  void measure();
  // The layout pass at `w` device pixels; measures first when needed.
  void fit_width(float w);

  // ---- hit testing and caret geometry (selectable text) ----
  struct IndexAt {
    uint32_t pos = 0;
    bool start = false;
    friend bool operator==(const IndexAt&, const IndexAt&) = default;
  };
  // The byte under a point (device pixels from the top left). Only laid-out lines answer:
  // a point below a cut text answers within the last laid-out line.
  IndexAt index_at(float x, float y) const;
  CaretPos caret_point(uint32_t index) const;
  // The paragraph and line holding a byte index, among the laid-out lines; none without any.
  std::optional<std::pair<size_t, size_t>> locate(uint32_t index) const;
  size_t para_of(uint32_t index) const;
  std::vector<SelRect> selection_rects(uint32_t lo, uint32_t hi,
                                       const TruncatedLineHit* truncated = nullptr) const;
  // The word under a point for double clicks; none for no word.
  std::optional<std::pair<uint32_t, uint32_t>> word_at_point(
      float x, float y, const TruncatedLineHit* truncated = nullptr) const;

  // ---- caret movement ----
  // Movement kinds 0..7 of the edit commands; (moved, new position).
  std::pair<bool, uint32_t> move_caret(uint32_t pos, uint8_t kind, bool flag);
  uint32_t vertical_target(uint32_t pos, size_t para, size_t line);

  void debug_fmt(std::string& out) const;

 private:
  void layout_paras(float w);
  void build_hits();
  // How many leading paragraphs have laid-out lines with hit data.
  size_t laid_out_paras() const;
  size_t hit_paras_ = 0;
};

}  // namespace orbgui
