// Byte-run measures the collections use when they rewrite data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orbdb::size_and_bytes {

// The length of `bytes` without its trailing zero bytes, raised to `min` but never past the
// length of `bytes`: the part of a run worth writing when zeros may be left out.
size_t significant_len(std::span<const uint8_t> bytes, size_t min);

}  // namespace orbdb::size_and_bytes
