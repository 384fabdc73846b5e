/*
 * Parses a numeric field's text and carries one change through: the text is copied into the form's
 * shared buffer, parsed there, then either reported under the field or stored. Work on that buffer
 * happens under the state lock, which is released on both paths before the function returns or
 * stores the value.
 */
#include "orbgui/ui/ui_components/arc_state_form/form_widget_simple.h"

#include <fmt/format.h>

#include "orblib/macros/logger.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = kFormWidgetSimpleTarget;
constexpr std::string_view kFormParseInvalidDigit = "invalid digit found in string";
constexpr std::string_view kFormParseTooLarge = "number too large to fit in target type";
}  // namespace

std::expected<uint16_t, std::string> parse_form_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string(kFormParseInvalidDigit));
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kFormParseInvalidDigit));
    // Before this step v is at most 65535, so it reaches at most 655359 and cannot overflow 32
    // bits.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::unexpected(std::string(kFormParseTooLarge));
  }
  return static_cast<uint16_t>(v);
}

void form_u16_changed(FormStateDataBase& st, std::string_view text, UiNode& field_node, bool& shown,
                      const std::function<void(uint16_t)>& store) {
  while (!st.lock.try_lock()) std::this_thread::yield();
  st.text.assign(text);
  std::expected<uint16_t, std::string> v = uint16_t{0};
  // The parser rejects an empty text, so the 0 set above stands for it.
  if (!st.text.empty()) v = parse_form_u16(st.text);
  if (!v) {
    std::string msg = fmt::format("Parse val failed: {}", v.error());
    ORB_WARN("{}", msg);
    UiWidgetBox w = FormVerifyErr::error(msg).into_widget();
    send_form_err_msg(field_node, std::move(w), true);
    shown = true;
    st.lock.unlock();
    return;
  }
  st.lock.unlock();
  // A message left by an earlier bad text would otherwise stay under a good one.
  if (shown) {
    send_form_err_msg(field_node, UiWidgetBox(), false);
    shown = false;
  }
  store(*v);
}

}  // namespace orbgui
