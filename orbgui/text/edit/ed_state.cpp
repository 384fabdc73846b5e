#include "orbgui/text/edit/ed_state.h"

#include "orblib/macros/logger.h"

namespace orbgui {

std::string clean_edit_input(std::string_view text, bool single_line, bool keep_breaks) {
  std::string valid;
  if (!orblib::utf8::is_valid(text)) {
    valid = orblib::utf8::to_valid_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // NUL ends strings in every consumer downstream (the input method, the clipboard).
    if (c == '\0') continue;
    if (keep_breaks) {
      out += c;
      continue;
    }
    if (c == '\r') continue;
    if (single_line && c == '\n') continue;
    if (text.compare(i, 3, "\u2029") == 0 || (single_line && text.compare(i, 3, "\u2028") == 0)) {
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

bool is_char_boundary(std::string_view text, size_t i) {
  if (i == 0 || i == text.size()) return true;
  if (i > text.size()) return false;
  return (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80;
}

namespace {
size_t round_down(std::string_view text, size_t i) {
  i = std::min(i, text.size());
  while (!is_char_boundary(text, i)) --i;
  return i;
}
}  // namespace

std::string_view selected_slice(std::string_view text, size_t a, size_t b) {
  a = round_down(text, a);
  b = round_down(text, b);
  if (a > b) std::swap(a, b);
  return text.substr(a, b - a);
}

namespace {
size_t ime_context_start_in(std::string_view before) {
  const size_t c = before.size();
  size_t start = c;
  while (start > 0 && c - start < 32) {
    start = ITextEdit::word_boundary_at_or_before(before, start - 1);
  }
  if (c - start > 256) {
    // Round up, so the context never reaches further back than 256 bytes.
    start = c - 256;
    while (!is_char_boundary(before, start)) ++start;
  }
  return start;
}
}  // namespace

size_t ime_context_start(std::string_view whole) {
  // Only the last 256 bytes can matter; a window a little wider keeps the word boundaries
  // near its end as in the whole text, and the work independent of the text's length.
  size_t base = 0;
  if (whole.size() > 320) {
    base = whole.size() - 320;
    while (!is_char_boundary(whole, base)) ++base;
  }
  return base + ime_context_start_in(whole.substr(base));
}

void warn_focus_out_of_step() {
  // The target the editors' logs have always used, kept so log filters still match.
  constexpr std::string_view kLogTarget = "orbgui::ui::ui_widgets::ui_texts::text_ed_common";
  ORB_WARN("Unexpected status focused but node not focused, this may be a bug");
}

}  // namespace orbgui
