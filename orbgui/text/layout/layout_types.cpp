/*
 * Prints the layout enums and levels for debugging and turns an alignment into the x offset of a
 * line.
 */
#include "orbgui/text/layout/layout_types.h"

#include <fmt/format.h>

namespace orbgui {

void Level::debug_fmt(std::string& out) const {
  out += fmt::format("Level({})", v);
}

void debug_fmt(std::string& out, TextAlign a) {
  static constexpr const char* kNames[] = {"Start", "End", "Center", "Left", "Right"};
  out += kNames[static_cast<uint8_t>(a) % 5];
}

void debug_fmt(std::string& out, BidiFlatType t) {
  static constexpr const char* kNames[] = {"FlatNecessary", "FlatAll", "NoFlat"};
  out += kNames[static_cast<uint8_t>(t) % 3];
}

void debug_fmt(std::string& out, WordBreak w) {
  out += w == WordBreak::All ? "All" : "Normal";
}

// Start and End swap sides with the direction, while Left and Right do not. For a 60 px line in
// 100 px, Start gives 0 left to right and 40 right to left, and Center gives 20.
float line_align_offset(TextAlign align, bool rtl, float avail, float line_width) {
  const float free = avail - line_width;
  switch (align) {
    case TextAlign::Start:
      return rtl ? free : 0.0f;
    case TextAlign::End:
      return rtl ? 0.0f : free;
    case TextAlign::Center:
      return free * 0.5f;
    case TextAlign::Left:
      return 0.0f;
    case TextAlign::Right:
      return free;
  }
  return 0.0f;
}

}  // namespace orbgui
