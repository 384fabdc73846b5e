// Broken invariants: the program cannot go on. ORB_FATAL writes the message to stderr with
// its source position and aborts; it is never thrown and never caught. Values read from
// files or given by users are checked first and become error values, never fatal.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace orblib::detail {
[[noreturn]] void fatal_message(const char* file, int line, std::string_view message);
}  // namespace orblib::detail

#define ORB_FATAL(...) \
  ::orblib::detail::fatal_message(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

#define ORB_ASSERT(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) [[unlikely]] {                                                        \
      ::orblib::detail::fatal_message(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                  \
  } while (0)
