// CRC-32C (Castagnoli), the checksum of the Snappy framing format, and its masked form.
#pragma once

#include <cstdint>
#include <span>

namespace orblib::crc32c {

// The CRC of `data`, continuing from `crc` (0 to start).
uint32_t extend(uint32_t crc, std::span<const uint8_t> data);
inline uint32_t value(std::span<const uint8_t> data) {
  return extend(0, data);
}

// Checksums stored next to the data they cover are masked, so that a CRC computed over a
// string that itself contains CRCs stays well distributed.
constexpr uint32_t mask(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}
constexpr uint32_t unmask(uint32_t masked) {
  const uint32_t rot = masked - 0xA282EAD8u;
  return (rot >> 17) | (rot << 15);
}

}  // namespace orblib::crc32c
