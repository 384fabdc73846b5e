// The caret arithmetic every text widget shares, over a UTF-8 text and a byte position:
// grapheme-cluster steps (through orblib's `GraphemeSplitter`), word steps over UAX #29 word
// segments that hold a letter or digit, and the word under a position for double clicks.
// Every position returned is a character boundary; a position past the end is clamped to it
// with a warning, since that means the caller kept a position across a text change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace orbgui {

struct ITextEdit {
  static size_t prev_pos(std::string_view text, size_t pos);
  static size_t next_pos(std::string_view text, size_t pos);
  // The start of the nearest word before `pos`, or 0.
  static size_t prev_word(std::string_view text, size_t pos);
  // The end of the nearest word after `pos`, or the text length.
  static size_t next_word(std::string_view text, size_t pos);
  static size_t step(std::string_view text, size_t pos, bool forward, bool by_word) {
    if (forward) return by_word ? next_word(text, pos) : next_pos(text, pos);
    return by_word ? prev_word(text, pos) : prev_pos(text, pos);
  }

  // Word-selection classes: the script (USCRIPT_COMMON, also for no character) and, for
  // Common characters, 1 white space, 2 control, 0 the rest; other scripts have fine class 2.
  struct CharClass {
    int32_t script = 0;
    uint8_t fine = 0;
  };
  static CharClass class_of(char32_t c);
  static CharClass class_at(std::string_view text, size_t pos);      // the character at pos
  static CharClass class_before(std::string_view text, size_t pos);  // the one before pos
  // Steps back (forward) from `pos` over characters whose fine class (or script, with
  // `by_script`) equals `cls`.
  static size_t scan_word_back(std::string_view text, size_t pos, int32_t cls, bool by_script);
  static size_t scan_word_forward(std::string_view text, size_t pos, int32_t cls, bool by_script);

  // The word around byte `i` of `text` given the start flag of the hit that found it; none
  // for an empty range.
  static std::optional<std::pair<size_t, size_t>> word_at(std::string_view text, size_t i,
                                                          bool start);

  // The previous and next UAX #29 word boundaries around `pos` (at or before, after).
  static size_t word_boundary_at_or_before(std::string_view text, size_t pos);
  static size_t word_boundary_after(std::string_view text, size_t pos);
};

}  // namespace orbgui
