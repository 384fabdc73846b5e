// The application side of the main loop's shell events: a user wake-up drains the app
// events; suspended and memory warning run their `UiApp` hooks on the main thread; resumed
// starts the start-hook thread; new-events, device events, about-to-wait and loop-exiting
// do nothing here.
#pragma once

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/shell_event.h"

namespace orbgui {

void dispatch_shell_event(const AppCtxRef& ctx, const ShellEvent& ev, ActiveEventLoop& loop);

// Binds a running loop's shell events to the context.
class AppShellAdapter final : public ShellEventSink {
 public:
  AppShellAdapter(const AppCtxRef& ctx, MainLoop& loop) : ctx_(ctx), loop_(loop) {}
  void on_shell_event(const ShellEvent& ev) override { dispatch_shell_event(ctx_, ev, loop_); }

 private:
  const AppCtxRef& ctx_;  // the caller's: the adapter adds no holder
  ActiveEventLoop loop_;
};

}  // namespace orbgui
