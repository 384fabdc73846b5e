#include "orbgui/ui/ui_widget/updater_widget.h"

namespace orbgui {

void replace_child(UiWidgetBox& slot, UiWidgetBox next) {
  if (slot) slot.ui_node()->mark(true);
  std::swap(slot, next);
  if (slot) slot.ui_node()->mark(true);
  next = UiWidgetBox();  // the old child goes last
}

}  // namespace orbgui
