// Shaped text as shaping hands it to layout and painting: runs of glyphs of one face (or of
// none) in visual order, with advances and offsets in physical pixels (y down) and clusters as
// byte offsets into the run's UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orbgui/text/font_item.h"

namespace orbgui {

// Glyph id of a character the face has no glyph for, and of a default-ignorable character;
// neither is ever drawn.
inline constexpr uint32_t kGlyphNotFound = 0xFFFFFFFF;
inline constexpr uint32_t kGlyphInvisible = 0xFFFFFFFE;

struct TextShapedMeta {
  bool colored = false;  // colour glyphs, rasterised in RGBA
  float em = 0;          // the font size
  float y_min = 0;       // top of the ink
  float y_max = 0;       // bottom of the ink
  float total_width = 0;

  friend bool operator==(const TextShapedMeta&, const TextShapedMeta&) = default;
  void debug_fmt(std::string& out) const;
};

struct FontShapedInfo {
  uint32_t str_len = 0;    // bytes from this glyph's cluster to the next cluster boundary
  uint32_t codepoint = 0;  // glyph id; the character itself in placeholder groups
  uint32_t cluster = 0;    // relative to the group's cluster
  friend bool operator==(const FontShapedInfo&, const FontShapedInfo&) = default;
  void debug_fmt(std::string& out) const;
};

struct FontShapedPos {
  float x_advance = 0;
  float y_advance = 0;
  float x_offset = 0;
  float y_offset = 0;
  friend bool operator==(const FontShapedPos&, const FontShapedPos&) = default;
  void debug_fmt(std::string& out) const;
};

struct TextShapedGroup {
  bool reversed = false;        // shaped right to left: clusters decrease
  bool multi_c_symbol = false;  // one cluster drawn with several glyphs; never split
  TextShapedMeta meta;
  uint32_t str_len = 0;
  uint32_t cluster = 0;
  std::optional<ArcVAsId> font;  // none for placeholder, white-space and invisible groups
  std::vector<std::pair<FontShapedInfo, FontShapedPos>> pos_list;

  void debug_fmt(std::string& out) const;
};

struct TextShapedRes {
  TextShapedMeta meta;
  bool rtl = false;
  bool bidi = false;
  std::vector<TextShapedGroup> groups;

  void debug_fmt(std::string& out) const;
};

}  // namespace orbgui
