// Which clusters ask for a colour emoji face. Linux text stacks give a character with the
// Emoji_Presentation property, and any emoji character followed by U+FE0F, to the colour
// emoji faces before the usual fallback order; U+FE0E keeps the text order. Emoji sequences
// (ZWJ, skin-tone modifiers, keycaps, regional-indicator pairs, tag sequences) are single
// grapheme clusters and are judged as a whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orbgui {

// Whether one grapheme cluster wants colour presentation.
bool wants_emoji_presentation(std::string_view cluster);

// Whether any cluster of `text` can want it: false for text without a byte of U+2000 and
// above or of U+FE0F, which is every Latin label, at the cost of one byte scan.
inline bool may_want_emoji(std::string_view text) {
  for (char ch : text) {
    if (static_cast<uint8_t>(ch) >= 0xE2) return true;
  }
  return false;
}

// The byte ranges [start, end) of the grapheme clusters of `text` that want colour
// presentation, in order; empty when none does.
struct ByteRange {
  uint32_t start, end;
};
void emoji_presentation_ranges(std::string_view text, std::vector<ByteRange>& out);

}  // namespace orbgui
