/*
 * Converts bytes to padded base64 text and back. encode indexes the alphabet with the 6-bit pieces
 * of each 3-byte group; decode reverses that through a table derived from the same alphabet and
 * returns at the first error it meets.
 */
#include "orblib/utils/base64/base64.h"

#include <array>

namespace orblib::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, '=' included, so padding among the data characters is
// rejected as an invalid character.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return v;
}();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A single leftover byte 0x41 gives n = 0x410000 and the text "QQ=="; the bits a short group
    // lacks are zero, as decode requires.
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return make_error("base64: length {} is not a multiple of 4", text.size());
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_chars = text.size() - pad;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const int8_t v = kValues[static_cast<uint8_t>(text[i])];
    if (v < 0) return make_error("base64: invalid character at offset {}", i);
    acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    // bits counts the low bits of acc not yet written, at most 6 before a character is added.
    // "QQ==" reaches acc = 1040 with 12 bits, writes 1040 >> 4 = 65 and keeps 4.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // A group of one data character cannot hold a byte ("QQ==" needs two; "====" has none).
  if (data_chars % 4 == 1 || (pad > 0 && data_chars % 4 == 0)) {
    return make_error("base64: invalid padding at offset {}", data_chars);
  }
  // "QR==" ends with acc = 1041, whose low 4 bits are 1, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return make_error("base64: non-zero trailing bits at offset {}", data_chars - 1);
  }
  return out;
}

}  // namespace orblib::base64
