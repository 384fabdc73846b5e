// Checked narrowings of lengths, sizes and positions. The fallible ones log their failure
// at Warn (target `orblib::utils::sequence_tools::common`) and return it as an error; the
// `_checked` ones are for values whose range the caller already ensured and end the
// process when that promise is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "orblib/common/error.h"

namespace orblib::sequence_tools {

// "Len exceed" when len > 0xFFFF.
std::expected<uint16_t, Error> to_u16_len(size_t len);
// "Failed to cast num from usize" when the size does not fit.
std::expected<uint16_t, Error> size_to_u16(size_t v);
std::expected<uint32_t, Error> size_to_u32(size_t v);
// "Failed to cast num from u64" when the value does not fit.
std::expected<uint32_t, Error> u64_to_u32(uint64_t v);

uint32_t u64_to_u32_checked(uint64_t v);
uint16_t size_to_u16_checked(size_t v);

}  // namespace orblib::sequence_tools
