// The application side of the main loop's shell events: a user wake-up drains the app
// events; suspended and memory warning run their `UiApp` hooks on the main thread; resumed
// starts the start-hook thread (the process's first also runs the first-resumed hook); a
// window event goes to the view tree's input layer through its hook; new-events, device
// events, about-to-wait and loop-exiting do nothing here.
#pragma once

#include "orbgui/app/app_ctx.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/shell_event.h"

namespace orbgui {

void dispatch_shell_event(const AppCtxRef& ctx, const ShellEvent& ev, ActiveEventLoop& loop);

// The input layer's handler of window events; installed once by the view tree.
using WindowEventHook = void (*)(const AppCtxRef& ctx, const WindowEvent& ev);
void set_window_event_hook(WindowEventHook hook);
// Runs at the first Resumed of the process, before the start hook: the window shell
// records the main display's width for the font system there.
using FirstResumedHook = void (*)();
void set_first_resumed_hook(FirstResumedHook hook);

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
