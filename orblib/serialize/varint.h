// Unsigned LEB128 varints: 7 bits per byte, least significant group first, bit 7 set on
// every byte but the last. A u32 takes at most 5 bytes, a u64 at most 10; the writer
// produces the shortest form, the reader also takes longer forms with zero groups.
//
// The backward form stores the same bytes reversed, so that a reader starting at the end of
// a buffer meets the least significant group first (the varint stack, the block images).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orblib/serialize/cs_serialize_err.h"

namespace orblib {

namespace varint {

inline constexpr size_t kMaxLenU32 = 5;
inline constexpr size_t kMaxLenU64 = 10;

template <class T>
struct Decoded {
  T value;
  size_t len;  // bytes consumed
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Encode into the start of `out`; the number of bytes written, or CompactIntError
// (VarintWriteUnexpectedEnd) when `out` ends first. Bytes written before that stay.
std::expected<size_t, CSSerializeErr> write_u32(uint32_t v, std::span<uint8_t> out);
std::expected<size_t, CSSerializeErr> write_u64(uint64_t v, std::span<uint8_t> out);

// Decode from the start of `data`: VarintReadUnexpectedEnd when the data ends inside the
// value, VarintIllegalData when it runs past 5 (u32) or 10 (u64) bytes. Bits of the last
// permitted byte above the type's width are dropped.
std::expected<Decoded<uint32_t>, CSSerializeErr> read_u32(std::span<const uint8_t> data);
std::expected<Decoded<uint64_t>, CSSerializeErr> read_u64(std::span<const uint8_t> data);

// The length of v's shortest form.
constexpr size_t len_u64(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Appends v's shortest form to `buf`; returns its length.
size_t append_u64(std::vector<uint8_t>& buf, uint64_t v);

// Writes v's backward form so that it ends at the end of `out` (its least significant
// group in the last byte); the number of bytes written, or VarintWriteUnexpectedEnd.
std::expected<size_t, CSSerializeErr> write_u64_backward(uint64_t v, std::span<uint8_t> out);

}  // namespace varint

// State of a byte-at-a-time decode, in either direction.
struct VarintDecoder {
  uint64_t value = 0;
  uint64_t count = 0;  // bytes taken, saturating
  bool finished = false;
};

// Feeds one byte; true once the value is complete (later bytes are then ignored).
// More than 10 bytes: VarintIllegalData.
std::expected<bool, CompactIntErr> varint_read_step(VarintDecoder& state, uint8_t byte);

// Decodes the backward form that ends at the end of `data`: the value and its byte count.
// VarintIllegalData past 10 bytes, VarintReadUnexpectedEnd at the start of `data` first.
std::expected<varint::Decoded<uint64_t>, CompactIntErr> varint_decode_backward(
    std::span<const uint8_t> data);

}  // namespace orblib
