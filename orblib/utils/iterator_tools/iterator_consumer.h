// Byte widths of values written big-endian without leading zero bytes: node fields of the
// B-tree maps are as wide as their widest value.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace orblib::iterator_consumer {

// The number of significant bytes of v: 0 for 0, 1 up to 0xFF, ..., 8 from 2^56 on.
constexpr uint8_t byte_width_of(uint64_t v) {
  return static_cast<uint8_t>((64 - std::countl_zero(v) + 7) / 8);
}

// Raises `width` to the byte width of v (never lowers it) and returns the result.
constexpr uint8_t fit_byte_width(uint64_t v, uint8_t& width) {
  width = std::max(width, byte_width_of(v));
  return width;
}

}  // namespace orblib::iterator_consumer
