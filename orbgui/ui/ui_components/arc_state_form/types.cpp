/*
 * Turns a verification error into the widget that shows it, moving the stored text or widget out,
 * so the error is consumed.
 */
#include "orbgui/ui/ui_components/arc_state_form/types.h"

#include "orbgui/ui/ui_text/text_raw.h"

namespace orbgui {

UiWidgetBox FormVerifyErr::into_widget() && {
  if (auto* w = std::get_if<UiWidgetBox>(&v_)) return std::move(*w);
  if (auto* e = std::get_if<ErrorText>(&v_)) {
    return new_text_boxed_flagged(UiStr::string(std::move(e->text)), false);
  }
  return new_text_boxed_flagged(std::move(std::get<UiStr>(v_)), false);
}

}  // namespace orbgui
