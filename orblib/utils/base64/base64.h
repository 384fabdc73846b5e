// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4), no line breaks.
// The decoder is strict, so one byte string has exactly one accepted text: the length must
// be a multiple of 4, padding only at the end and only as much as the last group needs, and
// the unused low bits of the last character must be zero.
//
//   std::string t = base64::encode(bytes);              // "AQID"
//   Result<std::vector<uint8_t>> b = base64::decode(t);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orblib/common/error.h"

namespace orblib::base64 {

std::string encode(std::span<const uint8_t> bytes);
// Errors name the offset of the first character that is wrong.
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace orblib::base64
