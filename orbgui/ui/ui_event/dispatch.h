// Delivery of ui events to widgets. `dispatch_to_widget` gives an item to a widget and,
// while it is handed back (bubbling kinds) or replaced, to its ancestors from the nearest
// up; only widgets whose node's own event flags hold the kind's interest bit are called.
#pragma once

#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_widget/ui_widget.h"

namespace orbgui {

// `ancestors` ends just above `widget`; it is consumed as the delivery climbs. With
// `only_this` the ancestors are not tried. The answer's item is what came back (0, 5, 6).
UiEventResult dispatch_to_widget(bool only_this, UiEventItemBox item, UiWidgetAncestors& ancestors,
                                 UiWidget& widget, UiContext& ctx);

}  // namespace orbgui
