// The number compactor: lists of u32 packed in batches. Each batch has a header byte H:
//   H & 3          length: 1, 2 or 3 units, or 3 = a varint u32 follows with units - 4
//                  (a unit is 8 values; a batch yields at most the values still needed)
//   H >= 0xFC      raw batch: the values as u32 little-endian
//   0x80..0xFB     invalid
//   H < 0x80       bit-packed: width W = H >> 2, a varint u32 base, then the offsets as a
//                  little-endian bit stream, W bits each; value = base + offset (wrapping)
// The no-order policy stores the values; the sorted policy stores the first value as a
// varint and the rest as deltas from their predecessor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orblib/storage/storage_err.h"

namespace orblib {

namespace num_compactor {

// More values than this in one list are refused before anything is allocated: a list's
// count comes from the data, and bit-packed batches of width 0 take almost no bytes.
inline constexpr uint64_t kMaxCount = uint64_t{1} << 24;

// Appends `count` values decoded from `data`; the bytes consumed.
std::expected<size_t, NumCompactorErr> decode_u32(uint64_t count, std::span<const uint8_t> data,
                                                  std::vector<uint32_t>& out);

struct SortedList {
  std::vector<uint32_t> values;
  size_t len;  // bytes consumed
};
StorageResult<SortedList> decode_sorted_u32(uint64_t count, std::span<const uint8_t> data);

// Encoders producing exactly what the decoders accept.
void encode_u32(std::span<const uint32_t> values, std::vector<uint8_t>& out);
// `values` must be non-decreasing.
void encode_sorted_u32(std::span<const uint32_t> values, std::vector<uint8_t>& out);

}  // namespace num_compactor

}  // namespace orblib
