/*
 * Measures how far two byte sequences agree from either end, and reads short big-endian numbers.
 * Both length functions skip equal 64-byte blocks, then go byte by byte, which finds the exact
 * mismatch inside the first differing block.
 */
#include "orblib/utils/bytes_tools.h"

#include <algorithm>
#include <cstring>

namespace orblib::bytes_tools {

namespace {
constexpr size_t kBlock = 64;

bool block_equal(const uint8_t* a, const uint8_t* b) {
  // Four 16-byte words; the compiler turns this into vector compares.
  uint64_t diff = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t x, y;
    // memcpy allows the 8-byte loads at any alignment.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}
}  // namespace

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + kBlock <= n && block_equal(a.data() + i, b.data() + i)) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Offsets count back from each end, so sequences of unequal length are lined up at their last
// bytes.
size_t common_suffix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const uint8_t* ea = a.data() + a.size();
  const uint8_t* eb = b.data() + b.size();
  size_t i = 0;
  while (i + kBlock <= n && block_equal(ea - i - kBlock, eb - i - kBlock)) i += kBlock;
  while (i < n && ea[-1 - static_cast<ptrdiff_t>(i)] == eb[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

std::expected<uint32_t, CompactIntErr> read_be_uint(std::span<const uint8_t> bytes, size_t n) {
  // The limit of 4 keeps v within 32 bits. n = 0 reads nothing and gives 0; {0x01, 0x02} gives 1 *
  // 256 + 2 = 258.
  if (n >= 5) return std::unexpected(CompactIntErr::Kind::ReadOverflow);
  if (bytes.size() < n) return std::unexpected(CompactIntErr::Kind::ReadBufLen);
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) + bytes[i];
  return v;
}

}  // namespace orblib::bytes_tools
