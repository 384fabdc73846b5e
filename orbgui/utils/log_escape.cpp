#include "orbgui/utils/log_escape.h"

#include <unicode/uchar.h>

#include "orblib/utils/grapheme.h"

namespace orbgui {

namespace {

bool shown_as_is(int32_t c) {
  if (c >= 0x20 && c < 0x7F) return c != '\\';
  if (c < 0xA0) return false;  // C0, DEL and C1 controls
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t p = 0; p < n;) {
    size_t len = 1;
    const int32_t c = orblib::grapheme::detail::decode_utf8(s, p, n, len);
    if (c < 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", s[p]);
      p += 1;
      continue;
    }
    if (shown_as_is(c)) {
      out.append(text.substr(p, len));
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:04X}}}", static_cast<uint32_t>(c));
    }
    p += len;
  }
  return out;
}

}  // namespace orbgui
