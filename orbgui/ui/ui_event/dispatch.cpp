/*
 * Offers an event item to a widget, then to its ancestors, until a handler consumes it or the
 * climb ends. A handler takes ownership of the item, and its result has to give it back before the
 * next widget can be tried.
 */
#include "orbgui/ui/ui_event/dispatch.h"

namespace orbgui {

UiEventResult dispatch_to_widget(bool only_this, UiEventItemBox item, UiWidgetAncestors& ancestors,
                                 UiWidget& widget, UiContext& ctx) {
  // Read once, so a replacement item climbs under the first item's kind.
  const uint8_t kind = item->ev.kind;
  const uint16_t interest = ui_event_interest(kind);
  const bool bubbles = ui_event_bubbles(kind);
  UiWidget* cur = &widget;
  while (true) {
    UiWidgetCore& core = cur->widget_mut();
    if (core.ui_node()->own_ev_flags() & interest) {
      UiEventResult r = core.handle_event(std::move(item), ancestors, ctx);
      if (r.consumed()) return r;
      item = std::move(r.item);
      if (!item) return {UiEventResult::STOP, nullptr};  // a handler that kept it
      // A kind that doesn't bubble still climbs past uninterested widgets, but ends at the first
      // handler that hands it back.
      if (r.code != UiEventResult::REPLACED && !bubbles) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
    }
    if (only_this) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    do {
      cur = ancestors.next();
      if (!cur) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    } while ((cur->widget_mut().ui_node()->own_ev_flags() & interest) == 0);
  }
}

}  // namespace orbgui
