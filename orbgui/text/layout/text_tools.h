// Unicode facilities of text layout, over ICU: bidirectional levels per byte (UAX #9),
// line-break opportunities of a window treated as a whole text (UAX #14, root locale, or
// grapheme starts for `WordBreak::All`), and small character tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orbgui/text/layout/layout_types.h"

namespace orbgui {

// One level per byte of `text` (valid UTF-8): every byte of a character takes its level,
// and each paragraph's level comes from its own text.
std::vector<Level> bidi_levels(std::string_view text);

// The largest break opportunity in `window` at an offset of at most `limit`; 0 when there
// is none. The window's end counts as an opportunity, as the end of a text does.
size_t last_break_at_most(std::string_view window, size_t limit, WordBreak wb);

// Whether the character starting at `pos` has line-break class SP or ZW.
bool is_break_space_at(std::string_view text, size_t pos);

// The offset just past the last SP or ZW character of `s`, or none (npos).
size_t past_last_break_space(std::string_view s);

// True when the characters on the two sides of `pos` are a digit and a letter, in either
// order; false at either end of the text.
bool char_pair_break_check(std::string_view text, size_t pos);

// The first byte index at or after `pos` that starts a UTF-8 character, or the text length.
size_t next_char_boundary(std::string_view text, size_t pos);

}  // namespace orbgui
