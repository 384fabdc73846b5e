// The selection interface a text widget returns from `selectable_wg()`, and the pure rules
// behind it: the word or line under a point over a content tree of pieces, and the caret
// rectangle (its width is the editors' `caret_width_for`). The widget implements the interface by
// calling these.
//
//   auto unit = select_unit_in(content, index, SelectUnit::Word);
//   if (unit) wg->select(*unit); else wg->select(std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbgui/text/edit/ed_state.h"
#include "orbgui/text/layout/text_ellipsis.h"
#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

// One piece of a selectable content tree. Positions count a run's bytes, one for an item,
// none for a hidden item, and a group's children.
struct SelContentPiece {
  enum class Kind : uint8_t { Run, Item, HiddenItem, Group };
  Kind kind = Kind::Run;
  std::string_view text;                  // a run's text
  std::vector<SelContentPiece> children;  // a group's pieces

  static SelContentPiece run(std::string_view t) { return {Kind::Run, t, {}}; }
  static SelContentPiece item() { return {Kind::Item, {}, {}}; }
  static SelContentPiece group(std::vector<SelContentPiece> c) {
    return {Kind::Group, {}, std::move(c)};
  }
};

enum class SelectUnit : uint8_t { Word, Line };

// The word (by Unicode script) or line holding content position `index`, in whole-content
// offsets; none when no text run reaches it or the unit is empty.
std::optional<std::pair<uint32_t, uint32_t>> select_unit_in(
    const std::vector<SelContentPiece>& content, uint32_t index, SelectUnit unit);
// The same over one run of text.
std::optional<std::pair<uint32_t, uint32_t>> select_unit_in_text(std::string_view text,
                                                                 uint32_t pos, SelectUnit unit);

// The caret of a selectable text: centred on x, snapped to physical pixels, one font size
// high below the half leading.
Rect selectable_caret_rect(float x, float y, float font_size, float half_leading, float scale);

// What selection asks of a selectable widget.
class UiSelectable {
 public:
  virtual ~UiSelectable() = default;
  virtual bool is_selectable() const = 0;
  virtual TextSelectState& selection_state() = 0;
  // The character index under a point (logical, widget coordinates).
  virtual uint32_t hit_test(Offset point) = 0;
  // The index past the last character (what a point past the text's end hits).
  virtual uint32_t text_end() { return hit_test({3.0e38f, 3.0e38f}); }
  virtual Rect caret_rect(uint32_t index) = 0;
  // {anchor, end} selects; none clears.
  virtual void select(std::optional<std::pair<uint32_t, uint32_t>> range) = 0;
  virtual void select_unit_at(Offset point, SelectUnit unit) = 0;
  // Appends the text of [from, to) as one piece.
  virtual void copy(uint32_t from, uint32_t to, std::vector<std::string>& out) = 0;
};

}  // namespace orbgui
