// The shaping of one run into glyph groups: a stack of shaped segments by bidirectional level
// and by face, consumed glyph run by glyph run; runs of missing glyphs become white-space,
// invisible or fallback groups, or placeholders.
#pragma once

#include <cstdint>
#include <span>

#include "orbgui/text/hb_shape.h"
#include "orbgui/text/shaped.h"

namespace orbgui {

class FallbackSearch;

namespace NativeFont {
// Where shaping gets its fallback search, asked only when a run has text its face does not
// draw: most runs need none, and making one costs more than shaping a short label.
class FallbackSource {
 public:
  // Null: runs no face draws are placeholders.
  virtual FallbackSearch* search() = 0;

 protected:
  ~FallbackSource() = default;
};

// Shapes ctx.text with `primary` in the base direction `rtl` and appends its groups in visual
// order to `res` (its meta updated, `bidi` raised when a deeper level was shaped apart). Without
// a source, runs no face draws are placeholders.
void shape_segments(TextShapedRes& res, const ShapeCtx& ctx, const FontItemPtr& primary,
                    std::span<const uint8_t> levels, bool rtl, FallbackSource* search);

// The advance of a white-space character as a fraction of the size; none for other ones
// and for the invisible formatting characters (U+000D among them).
std::optional<float> white_space_advance(uint32_t c);
// U+000D, U+200B..U+200F, U+202A..U+202E, U+2060..U+2064, U+2066..U+206F and U+FEFF.
bool is_invisible_format(uint32_t c);
}  // namespace NativeFont

}  // namespace orbgui
