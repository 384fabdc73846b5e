// How often a text occurs in captured output (overlapping matches count).
#pragma once

#include <cstddef>
#include <string_view>

namespace orblib::test_support {

inline size_t count_of(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace orblib::test_support
