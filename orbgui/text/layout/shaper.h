// The seam between text layout and the font system: a `Shaper` turns one run of text at one
// level into glyph groups. `FontSystemShaper` takes the font system's lock and shapes with the
// real faces; `FakeShaper` gives fixed advances so that layout tests know every width exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "orbgui/text/font_properties.h"
#include "orbgui/text/shaped.h"

namespace orbgui {

class Shaper {
 public:
  virtual ~Shaper() = default;
  // Shapes `text` (valid UTF-8, one level run) with one level per byte in `levels`.
  virtual TextShapedRes shape(const FontProperties& font, std::string_view text,
                              std::span<const uint8_t> levels, float font_size) = 0;
};

// Shapes through the process font system, under its lock for the call only.
class FontSystemShaper final : public Shaper {
 public:
  TextShapedRes shape(const FontProperties& font, std::string_view text,
                      std::span<const uint8_t> levels, float font_size) override;
};

// The process's font-system shaper.
Shaper& font_system_shaper();

// Fixed advances: 10 px a grapheme cluster, 20 px a wide (ideographic) one, one group per
// script run, glyphs in visual order (reversed at odd levels); with `ligature_fi` every "fi"
// is a group of its own drawn as one symbol of 10 px (`multi_c_symbol`). Counts its work.
class FakeShaper final : public Shaper {
 public:
  static constexpr float kNarrow = 10.0f;
  static constexpr float kWide = 20.0f;

  TextShapedRes shape(const FontProperties& font, std::string_view text,
                      std::span<const uint8_t> levels, float font_size) override;

  bool ligature_fi = false;
  uint64_t calls = 0;
  uint64_t shaped_bytes = 0;
};

}  // namespace orbgui
