/*
 * Reads, changes and scans bits stored most significant first. Reads treat positions past the
 * stored bytes as unset, while set grows the bytes first and touches the count only when a bit
 * really flips.
 */
#include "orblib/utils/collections/one_bit_flags.h"

#include <algorithm>

namespace orblib {

namespace {
constexpr uint8_t mask_of(size_t i) {
  return static_cast<uint8_t>(0x80u >> (i % 8));
}
}  // namespace

bool OneBitFlags::get(size_t i) const {
  const size_t byte = i / 8;
  if (byte >= bytes_.size()) return false;
  return (bytes_[byte] & mask_of(i)) != 0;
}

void OneBitFlags::set(size_t i, bool v) {
  const size_t byte = i / 8;
  // The growth happens for v = false too. Added bytes take part in operator==, so sets with the
  // same bits set can compare unequal.
  if (byte >= bytes_.size()) bytes_.resize(byte + 1, 0);
  const bool cur = (bytes_[byte] & mask_of(i)) != 0;
  if (cur == v) return;
  bytes_[byte] ^= mask_of(i);
  if (v) {
    ++count_;
  } else {
    --count_;
  }
}

bool OneBitFlags::any_in_range(size_t start, size_t end, size_t base) const {
  const size_t lo = start > base ? start - base : 0;
  // The cap at the stored bits keeps last_byte in bounds.
  const size_t hi = std::min(end > base ? end - base : 0, bytes_.size() * 8);
  if (lo >= hi) return false;
  const size_t first_byte = lo / 8;
  const size_t last_byte = (hi - 1) / 8;
  // Masks that keep bits lo.. of the first byte and bits ..hi-1 of the last one.
  const uint8_t head = static_cast<uint8_t>(0xFFu >> (lo % 8));
  // For bits 8 to 17, end exclusive, hi - 1 = 16 gives 0xFF << 7, cut to 0x80: just the first bit
  // of byte 2.
  const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - (hi - 1) % 8));
  if (first_byte == last_byte) return (bytes_[first_byte] & head & tail) != 0;
  if ((bytes_[first_byte] & head) != 0) return true;
  for (size_t b = first_byte + 1; b < last_byte; ++b) {
    if (bytes_[b] != 0) return true;
  }
  return (bytes_[last_byte] & tail) != 0;
}

void OneBitFlags::reset_zeroed(size_t byte_len) {
  bytes_.assign(byte_len, 0);
  count_ = 0;
}

}  // namespace orblib
