// Text from outside (file names, task output, typed text) shown in a log line: control and
// other invisible characters would forge or hide lines, so they are written as escapes.
//
//   ORB_WARN("No available fallback found for char: {}", LogEscaped{cluster});
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orbgui {

// The text with `\` as `\\`, tab, newline and carriage return as `\t`, `\n`, `\r`, every other
// control, format, private-use, unassigned or separator-line character as `\u{XXXX}`, and every
// byte that is not UTF-8 as `\xNN`. Printable characters, spaces included, stay as they are.
std::string escape_for_log(std::string_view text);

struct LogEscaped {
  std::string_view text;
};

}  // namespace orbgui

template <>
struct fmt::formatter<orbgui::LogEscaped> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orbgui::LogEscaped& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orbgui::escape_for_log(v.text), ctx);
  }
};
