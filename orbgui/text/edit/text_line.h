// The single-line text of a text field: one shaped run of glyph groups in visual order, no
// line breaking. It answers the x of a byte, the byte under an x (with the side of a
// direction change the caret belongs to) and visual caret steps across runs of different
// direction. x values are device pixels from the text's left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orbgui/text/font_properties.h"
#include "orbgui/text/layout/shaper.h"
#include "orbgui/text/shaped.h"

namespace orbgui {

class TextLine {
 public:
  std::string text;
  float px_em = 16.0f;
  FontProperties font;
  TextShapedRes shape_res;
  // Textures of the last paint; emptied by a reshape so the next paint makes them again.
  std::vector<uint32_t> textures;
  Shaper* shaper = &font_system_shaper();

  size_t size() const { return text.size(); }
  float width() const { return shape_res.meta.total_width; }

  struct GroupAt {
    size_t group = 0;
    float left = 0;
  };
  // The first group that holds byte i, with its left x; none past every group.
  std::optional<GroupAt> group_at(size_t i) const;
  bool is_direction_edge(size_t g, size_t b) const;
  float x_of_index(size_t i) const;
  struct IndexAtX {
    size_t index = 0;
    bool flag = false;  // the caret belongs to the side before a direction change
    friend bool operator==(const IndexAtX&, const IndexAtX&) = default;
  };
  IndexAtX index_at_x(float x) const;
  struct RunBounds {
    size_t first = 0;  // first group of the run
    size_t end = 0;    // one past its last group
    size_t start = 0;  // smallest cluster
    size_t stop = 0;   // largest group end
  };
  RunBounds run_bounds(size_t g) const;
  bool run_ends_swapped(size_t g) const;
  // Kinds: 0 right, 1 left, 4 to 0, 5 to the end; (moved, new index).
  std::pair<bool, size_t> move_caret(size_t caret, uint8_t kind, bool by_word) const;

  // The x ranges [from, to) covered by bytes [lo, hi), one per group it touches, left to
  // right.
  std::vector<std::pair<float, float>> range_xs(size_t lo, size_t hi) const;

  void debug_fmt(std::string& out) const;
};

// Shapes the line's text again after an edit (levels, then each level run, in visual order)
// and drops its textures.
void text_reshape_after_edit(TextLine& line);

}  // namespace orbgui
