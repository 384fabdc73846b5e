#include "orblib/common/utf8.h"

#include <fmt/format.h>

#include <cstring>

namespace orblib::utf8 {

std::string Utf8Error::to_string() const {
  if (error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

namespace {

// Length of the valid sequence at p, or the error length (negated) when invalid, or 0 when
// the input ends inside a sequence that could be valid.
int sequence_len(const uint8_t* p, size_t left) {
  const uint8_t b0 = p[0];
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 < 0xC2) {
    return -1;  // continuation byte or overlong 2-byte lead
  } else if (b0 < 0xE0) {
    need = 2;
  } else if (b0 < 0xF0) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < need; ++i) {
    if (static_cast<size_t>(i) >= left) return 0;
    const uint8_t b = p[i];
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
  }
  return need;
}

}  // namespace

std::expected<void, Utf8Error> validate(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = sequence_len(p + i, n - i);
    if (len > 0) {
      i += static_cast<size_t>(len);
    } else {
      return std::unexpected(Utf8Error{i, static_cast<uint8_t>(-len)});
    }
  }
  return {};
}

std::string to_valid_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  while (!bytes.empty()) {
    auto r = validate(bytes);
    if (r) {
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      break;
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), r.error().valid_up_to);
    out.append("\xEF\xBF\xBD");
    const size_t skip =
        r.error().error_len == 0 ? bytes.size() - r.error().valid_up_to : r.error().error_len;
    bytes = bytes.subspan(r.error().valid_up_to + skip);
  }
  return out;
}

}  // namespace orblib::utf8
