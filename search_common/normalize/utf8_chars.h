// Character-by-character UTF-8 for the folding code: a byte that does not start a valid
// sequence reads as U+FFFD and counts as one character of one byte, as in the matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace search_common::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at text[pos] (pos < size), advancing pos past it.
inline char32_t next_char(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint8_t b = s[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  auto cont = [&](size_t k) { return pos + k < n && (s[pos + k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    const char32_t c = ((b & 0x1F) << 6) | (s[pos + 1] & 0x3F);
    pos += 2;
    return c;
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    const char32_t c = ((b & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c >= 0xE000)) {
      pos += 3;
      return c;
    }
  } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = ((b & 0x07) << 18) | ((s[pos + 1] & 0x3F) << 12) |
                       ((s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      pos += 4;
      return c;
    }
  }
  ++pos;
  return kReplacement;
}

inline size_t encoded_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// The single character `text` holds, or nothing when it holds none, several, or a byte
// that is not UTF-8.
inline bool single_char(std::string_view text, char32_t& out) {
  if (text.empty()) return false;
  size_t pos = 0;
  const char32_t c = next_char(text, pos);
  if (pos != text.size()) return false;
  if (c == kReplacement && text != "\xEF\xBF\xBD") return false;
  out = c;
  return true;
}

}  // namespace search_common::utf8
