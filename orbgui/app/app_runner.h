// Running the application on the process event loop. The launcher's main creates the
// context and the event loop, then calls `run_app`:
//
//   launch, the loop (Resumed once, first) until the Exit event, loop-exiting, the
//   closing of the app-event channel and the main queue, on_exit, teardown.
//
// The application runs once; tests run it again, and each run reopens the channel.
#pragma once

#include <functional>

#include "orbgui/app/app_ctx.h"

namespace orbgui {

// Runs the application until its Exit event has been handled. On the event-loop thread; the
// caller keeps its own reference to the context throughout.
void run_app(const AppCtxRef& ctx);

// After on_exit: waits up to 100 × 100 µs for the other holders of the context to let go,
// then releases every remaining window on the main thread, replaces the application by
// `AppEventsFake` and the listener registry by an empty one, and drops the old ones.
void teardown(const AppCtxRef& ctx);

// The handler of a request to reopen the application (a second launch). Setting one drops
// the previous.
using ReopenHandler = std::move_only_function<bool(const AppCtxRef&)>;
void set_reopen_handler(ReopenHandler handler);
// Runs the handler; true when it handled the request, false without a handler.
bool handle_reopen(const AppCtxRef& ctx);

}  // namespace orbgui
