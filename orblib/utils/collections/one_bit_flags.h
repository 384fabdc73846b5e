// OneBitFlags: a growable set of bits over bytes with an exact count of the set bits.
// Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8): the first bit of a byte is its
// most significant one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orblib {

class OneBitFlags {
 public:
  OneBitFlags() = default;

  // False for a bit beyond the bytes held.
  bool get(size_t i) const;
  // Grows the bytes with zeroes to hold bit i, then changes the bit (and the count) only
  // when it differs from v.
  void set(size_t i, bool v);
  // True when any bit from start - base to end - base (end exclusive) is set. Positions
  // below base or beyond the bytes held count as unset.
  bool any_in_range(size_t start, size_t end, size_t base) const;

  // Makes the set exactly `byte_len` zero bytes with no bit set (callers that size the
  // set up front reuse the allocation this way).
  void reset_zeroed(size_t byte_len);

  size_t count() const { return count_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  friend bool operator==(const OneBitFlags&, const OneBitFlags&) = default;

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

}  // namespace orblib
