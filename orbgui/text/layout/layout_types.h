// The small value types of text layout: bidirectional levels, alignment, the flattening
// mode of mixed-direction lines and the word-break mode, with the alignment offset rule.
#pragma once

#include <cstdint>
#include <string>

namespace orbgui {

// A bidirectional embedding level (odd = right to left); prints as `Level(n)`.
struct Level {
  uint8_t v = 0;
  constexpr Level() = default;
  constexpr Level(uint8_t x) : v(x) {}  // NOLINT: levels mix freely with bytes
  constexpr operator uint8_t() const { return v; }
  constexpr bool rtl() const { return (v & 1) != 0; }
  void debug_fmt(std::string& out) const;
};

enum class TextAlign : uint8_t { Start = 0, End = 1, Center = 2, Left = 3, Right = 4 };
void debug_fmt(std::string& out, TextAlign a);

// How a line of mixed levels is reordered when committed.
enum class BidiFlatType : uint8_t { FlatNecessary = 0, FlatAll = 1, NoFlat = 2 };
void debug_fmt(std::string& out, BidiFlatType t);

// `Normal` breaks at line-break opportunities, `All` between any two grapheme clusters.
enum class WordBreak : uint8_t { Normal = 0, All = 1 };
void debug_fmt(std::string& out, WordBreak w);

// x offset of a line of `line_width` in `avail` (free space not clamped, so an over-wide
// centred line gets a negative offset).
float line_align_offset(TextAlign align, bool rtl, float avail, float line_width);

}  // namespace orbgui
