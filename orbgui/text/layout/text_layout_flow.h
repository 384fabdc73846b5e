// The laid-out form of one stretch of text in one font and size: levels per byte, shaped
// pieces (reused across passes while their text, level, font and size stay), and measured
// lines. A pass (`FlowLayouter`) cuts the text at level changes, shapes or reuses each piece,
// breaks it into lines (`TextLayoutFlow::break_lines`), then orders, aligns and commits the
// lines.
//
//   auto pass = TextLayoutFlow::begin_layout(flow, shaper, font, 16.0f, 320.0f);
//   pass.lines_left = 3;
//   size_t unplaced = TextLayoutFlow::layout(pass);
//   for (const MeasuredLine& line : flow.lines) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/platform/refed_id.h"
#include "orbgui/text/font_properties.h"
#include "orbgui/text/layout/layout_types.h"
#include "orbgui/text/layout/shaper.h"
#include "orbgui/text/shaped.h"
#include "orblib/common/fatal.h"

namespace orbgui {

// A zero-size field; prints as "()".
struct LayoutMarker {
  void debug_fmt(std::string& out) const { out += "()"; }
};

struct Piece {
  [[no_unique_address]] LayoutMarker id;
  Level bd_lv;
  FontProperties font;
  float font_size = 0;
  float padding_start = 0;
  float padding_end = 0;
  uint32_t str_len = 0;
  size_t text_pos = 0;
  TextShapedRes shaped;
  [[no_unique_address]] LayoutMarker parts;

  void debug_fmt(std::string& out) const;
};

// `Left` indexes the flow's pieces; `Right` a part not backed by a piece of this flow.
struct PieceIdx {
  enum class Tag : uint32_t { Left = 0, Right = 1 };
  Tag tag = Tag::Left;
  uint32_t idx = 0;
  friend bool operator==(const PieceIdx&, const PieceIdx&) = default;
  void debug_fmt(std::string& out) const;
};

// The part of a piece that lies on one line.
struct PiecePart {
  PieceIdx piece_idx;
  Level bd_lv;
  bool not_em_space = false;
  uint32_t part_order = 0;
  uint32_t cluster = 0;
  uint32_t str_len = 0;
  float left = 0;
  float width = 0;
  float shaped_offset = 0;
  float pad_top = 0;

  void debug_fmt(std::string& out) const;
};

// One committed line: parts in visual order, their logical order, metrics and an id.
struct MeasuredLine {
  Level bd_lv = Level(1);
  Level bd_lv_max = Level(1);
  bool has_em_part = false;
  uint32_t cluster = 0;
  uint32_t str_len = 0;
  float max_em = 0;
  float max_height = 0;
  float pad_top = 0;
  float total_width = 0;
  float min_width = 0;
  RefedId id = RefedId::acquire();
  std::vector<PiecePart> parts;
  std::vector<uint32_t> part_ordered;

  // The empty line of a text widget before any layout.
  static MeasuredLine make_empty() { return MeasuredLine(); }
  // A line of placed parts in visual order; `pieces` gives the ems of `Left` parts.
  static MeasuredLine build(std::vector<PiecePart> parts, const std::vector<Piece>& pieces,
                            float font_size, uint32_t cluster);
  // A new render identity, so drawings cached under the old one are not reused.
  void renew_id() { id = RefedId::acquire(); }
  void debug_fmt(std::string& out) const;
};

class FlowLayouter;

class TextLayoutFlow {
 public:
  Level bd_lv;
  bool bidi = false;
  BidiFlatType bd_flat_ty = BidiFlatType::FlatNecessary;
  [[no_unique_address]] LayoutMarker id_end;
  std::string text;
  std::vector<Level> bd_lvs;
  std::string last_text;
  std::vector<Piece> pieces;
  std::vector<MeasuredLine> lines;

  // Computes the levels, drops the lines and starts a pass. The text is made valid UTF-8
  // here. A NaN, negative or zero width is unbounded.
  static FlowLayouter begin_layout(TextLayoutFlow& flow, Shaper& shaper, FontProperties font,
                                   float font_size, float width);
  // How many bytes of the run of `run_len` at the pass position to feed next (1..run_len);
  // it may change the pass's font first (the paragraph stylers switch weights with it).
  using ChunkFn = std::function<uint32_t(FlowLayouter& pass, uint32_t run_len)>;
  // The whole pass; the number of bytes of the text that were not laid out.
  static size_t layout(FlowLayouter& pass, const ChunkFn* chunk = nullptr);
  // Places one shaped piece of `len` bytes at the pass position on the lines; false when
  // the line limit stopped the pass.
  static bool break_lines(FlowLayouter& pass, TextShapedRes shaped, uint32_t len,
                          float padding_start = 0, float padding_end = 0);

  void debug_fmt(std::string& out) const;
};

// One layout pass over a flow.
class FlowLayouter {
 public:
  struct LineRun {
    std::vector<PiecePart> parts;
    float width = 0;
    Level level;
  };
  struct PendingLine {
    std::vector<LineRun> runs;
    bool end = true;
  };

  uint32_t lines_left = std::numeric_limits<uint32_t>::max();
  WordBreak word_break = WordBreak::Normal;
  TextAlign align = TextAlign::Start;

  // The run length at the position; 0 at the end of the text.
  uint32_t next_run_len() const;
  // The shaped piece of `len` bytes at the position, or the run length when `len` exceeds
  // the run there.
  std::expected<TextShapedRes, uint32_t> shape_next(uint32_t len);
  // Ends the current line; true when the line limit was reached (the line is dropped).
  bool end_line();
  float remaining_width() const;
  bool is_blank() const;
  // Ends the last line, orders and commits every pending line, and ends the pass.
  void finish();
  // Commits the one empty line of a pass that produced none.
  void finish_empty();

  size_t position() const { return pos_; }
  const FontProperties& font() const { return font_; }
  void set_font(FontProperties font) { font_ = std::move(font); }
  float wrap_width() const { return wrap_; }
  TextLayoutFlow& flow() { return *flow_; }

 private:
  friend class TextLayoutFlow;
  FlowLayouter(TextLayoutFlow& flow, Shaper& shaper, FontProperties font, float font_size,
               float width);

  LineRun& last_run() { return stack_[depth_]; }
  void place_part(PiecePart part);
  void order_line(std::vector<LineRun> runs);
  void commit_line(const LineRun& frame0);
  void end_pass();

  TextLayoutFlow* flow_;
  Shaper* shaper_;
  std::vector<uint32_t> run_lens_;
  std::vector<LineRun> stack_;
  size_t depth_ = 0;
  std::vector<PendingLine> pending_;
  float used_ltr_ = 0;
  float used_rtl_ = 0;
  double used_total_ = 0;
  double empty_total_ = 0;
  FontProperties font_;
  float font_size_;
  float wrap_;
  size_t pos_ = 0;
  uint32_t pieces_made_ = 0;
  uint32_t part_counter_ = 0;
  uint32_t next_line_cluster_ = 0;
  bool committed_any_ = false;
  bool budget_spent_ = false;  // a breaker's loop budget ran out and warned
};

// ---- position lookups (hit testing, truncation) ----------------------------------------

// A glyph of a piece: the group's index in `shaped.groups` and the glyph's in its list.
struct GlyphPos {
  size_t group = 0;
  size_t glyph = 0;
  friend bool operator==(const GlyphPos&, const GlyphPos&) = default;
};
// The group and glyph that hold byte `offset` of the piece (binary searches); at or past the
// piece's end, the group count and glyph 0.
GlyphPos piece_glyph_at(const Piece& piece, uint32_t offset);
// The glyphs of bytes [from, to) of the piece as a visual range [first, last]: a
// right-to-left piece swaps the ends, so `first` is the glyph of the last byte.
std::pair<GlyphPos, GlyphPos> piece_glyph_range(const Piece& piece, uint32_t from, uint32_t to);
struct ClusterAdvance {
  float advance = 0;
  uint32_t str_len = 0;  // the last non-zero `str_len` seen
  uint32_t glyphs = 0;
};
// The advance of the cluster whose first glyph in walking order is `glyph`: forward, or
// backward for a right-to-left group, while the cluster value stays the same.
ClusterAdvance cluster_advance(const TextShapedGroup& g, size_t glyph, bool rtl);
// v[index[i]], both positions checked against their lists.
template <class T>
const T& at_index(const std::vector<uint32_t>& index, size_t i, const std::vector<T>& v) {
  ORB_ASSERT(i < index.size(), "index entry {} past {}", i, index.size());
  ORB_ASSERT(index[i] < v.size(), "element {} past {}", index[i], v.size());
  return v[index[i]];
}

namespace text_layout_test {
// Replaces the loop budget of every piece (none: the computed budget); for tests.
void set_loop_budget_override(std::optional<uint64_t> budget);
}  // namespace text_layout_test

}  // namespace orbgui
