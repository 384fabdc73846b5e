// UTF-8 validation for text that crosses a boundary (files, clipboard, process output,
// imports). Rejects overlong forms, surrogates and code points above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orblib::utf8 {

struct Utf8Error {
  size_t valid_up_to = 0;  // bytes before the first bad sequence
  // Length of the bad sequence, or 0 when the input ends inside a sequence that might
  // still be completed by more bytes.
  uint8_t error_len = 0;
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::expected<void, Utf8Error> validate(std::span<const uint8_t> bytes);

inline std::expected<void, Utf8Error> validate(std::string_view s) {
  return validate(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

inline bool is_valid(std::string_view s) {
  return validate(s).has_value();
}

// The text with every bad sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view s);

}  // namespace orblib::utf8
