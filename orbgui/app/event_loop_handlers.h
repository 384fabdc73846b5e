// What the main thread does with each app event. Handlers run one at a time, in arrival
// order. Finding a window by a view root locks the context while it walks the window map and
// releases it before the work; an event whose window is gone is dropped, silently unless its
// kind names a message.
#pragma once

#include <cstdint>

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"

namespace orbgui {

void handle_app_event(const AppCtxRef& ctx, ActiveEventLoop& loop, AppEvent ev);

// The view tree's handler of the events it owns (redraws, layers, widget calls); it answers
// false for an event it leaves to the app core. Installed once by the view tree.
using ViewEventHook = bool (*)(const AppCtxRef& ctx, AppEvent& ev);
void set_view_event_hook(ViewEventHook hook);
ViewEventHook view_event_hook();

// When a requested status update runs: 1 ms from `now`, or 8 ms when the last one ran less
// than 8 ms ago.
uint64_t status_update_due(uint64_t now, uint64_t last_status_update);

}  // namespace orbgui
