// The verification error of a form item and its message widget: a UI text, the display
// text of an error value, or a ready widget. `into_widget` is what the message display shows.
//
//   FormVerifyErr e = FormVerifyErr::error(parse_error);  // shown as "{}" of the error
//   UiWidgetBox msg = std::move(e).into_widget();
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>

#include "orbgui/ui/ui_str/ui_str.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

class FormVerifyErr {
 public:
  // The display text of an error value, already formatted.
  struct ErrorText {
    std::string text;
  };

  static FormVerifyErr text(UiStr s) { return FormVerifyErr(Repr(std::move(s))); }
  template <class E>
  static FormVerifyErr error(const E& e) {
    return FormVerifyErr(Repr(ErrorText{fmt::format("{}", e)}));
  }
  static FormVerifyErr widget(UiWidgetBox w) { return FormVerifyErr(Repr(std::move(w))); }

  // A ready widget unchanged; a text (or an error's text) as a text widget in the error style.
  UiWidgetBox into_widget() &&;

  bool is_widget() const { return std::holds_alternative<UiWidgetBox>(v_); }
  // The formatted text of an error value; null for the other forms.
  const std::string* error_text() const {
    const ErrorText* e = std::get_if<ErrorText>(&v_);
    return e ? &e->text : nullptr;
  }

 private:
  using Repr = std::variant<UiStr, ErrorText, UiWidgetBox>;
  explicit FormVerifyErr(Repr v) : v_(std::move(v)) {}
  Repr v_;
};

}  // namespace orbgui
