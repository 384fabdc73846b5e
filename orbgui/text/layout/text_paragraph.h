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

  void debug_fmt(std::string& out) const;

 private:
  void layout_paras(float w);
};

}  // namespace orbgui
