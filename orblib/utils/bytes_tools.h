// Byte-sequence helpers: common prefix and suffix lengths (the write path rewrites only the
// changed middle of a block) and a short big-endian integer read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "orblib/serialize/compact_int_err.h"

namespace orblib::bytes_tools {

// Both sequences must have the same length; only the shorter length is compared otherwise.
size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b);
size_t common_suffix_len(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The unsigned number whose big-endian form is the first n (0..4) bytes.
// n >= 5: ReadOverflow; fewer than n bytes: ReadBufLen.
std::expected<uint32_t, CompactIntErr> read_be_uint(std::span<const uint8_t> bytes, size_t n);

}  // namespace orblib::bytes_tools
