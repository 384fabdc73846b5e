// Hit data of one wrapped line of selectable text: one item per character cluster in visual
// order, segments over them with the edge each one owns, and the caret x of every byte of
// the line. Pointer queries are binary searches over the segments; the caret of a position
// reads one table entry. All x are device pixels from the paragraph's left.
//
// The caret of a position is drawn at the reading-order start of the cluster that holds it,
// so where directions meet it sits at the edge of the run that holds the position. Both
// redirect kinds are flat: an extension segment names the item it stands for, and the
// trailing half of an item answers the item that follows it in reading order
// (`HitItem::after`), so building a line allocates a few arrays and no map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orbgui/text/layout/text_layout_flow.h"

namespace orbgui {

struct HitItem {
  uint32_t pos = 0;    // byte index of the cluster in the whole text
  uint32_t len = 0;    // its byte length (0 for the two edge items)
  uint32_t key = 0;    // id of the segment made from the item
  uint32_t after = 0;  // the item that follows in reading order (the end edge at the end)
  float x = 0;
  float width = 0;
  uint8_t level = 0;  // odd: right to left
  bool edge = false;

  bool rtl() const { return (level & 1) != 0; }
  // The x where the item's own reading-order start lies.
  float start_x() const { return rtl() ? x + width : x; }
};

// Bit 0: the segment owns its left edge; bit 1 its right edge. Bit 2, on extension segments:
// a point is measured from the segment's right end.
enum HitTestSegFlags : uint8_t {
  kSegOwnsLeft = 1,
  kSegOwnsRight = 2,
  kSegFromEnd = 4,
};

struct HitSegMeta {
  uint32_t id = 0;
  uint8_t bd_lv = 0;
  bool is_ext = false;    // only widens the hit area of `item_idx`; never a caret target
  uint32_t item_idx = 0;  // the item, or for an extension segment the item it stands for
  void debug_fmt(std::string& out) const;
};

struct HitTestSeg {
  uint8_t flg = kSegOwnsLeft | kSegOwnsRight;
  HitSegMeta meta;
  float width = 0;
  float left = 0;

  float right() const { return left + width; }
  void debug_fmt(std::string& out) const;
};

struct HitResult {
  uint32_t item = 0;   // the item whose byte index is the caret position
  bool start = false;  // the caret sits at the item's own reading-order start
  float caret_x = 0;
};

struct TextHitTestLine {
  uint32_t text_pieces = 0;
  uint32_t text_items = 0;
  std::vector<HitItem> items;
  std::vector<HitTestSeg> line;  // visual order: by left, then width
  uint32_t seg_id = 0;

  // The hit data and caret table of one flow line of paragraph text starting at `base`
  // (the paragraph's byte index), over a paragraph `width` wide.
  static TextHitTestLine build(const TextLayoutFlow& flow, const MeasuredLine& mline, uint32_t base,
                               float width, std::vector<float>& c_xs);

  // None when the line is empty or x lies outside its segments.
  std::optional<HitResult> index_at_x(float x) const;
  // The caret x on the line nearest to x: segment edges, extension segments skipped, the
  // left one on a tie.
  std::optional<float> nearest_caret_x(float x) const;
  // The caret position a result stands for.
  uint32_t pos_of(const HitResult& r) const { return items[r.item].pos; }

  void debug_fmt(std::string& out) const;
};

// Line measures over a flow line.
float line_start_x(const MeasuredLine& line);
float line_right_x(const MeasuredLine& line);
float line_end_x(const MeasuredLine& line);
bool is_at_line_end(const MeasuredLine& line, float x);

}  // namespace orbgui
