#include "orbgui/app/shell_dispatch.h"

#include <atomic>

#include "orbgui/app/event_loop_handlers.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {
std::atomic<WindowEventHook> g_window_hook{nullptr};
std::atomic<FirstResumedHook> g_first_resumed_hook{nullptr};
std::atomic<bool> g_resumed_once{false};
}  // namespace

void set_window_event_hook(WindowEventHook hook) {
  g_window_hook.store(hook, std::memory_order_release);
}

void set_first_resumed_hook(FirstResumedHook hook) {
  g_first_resumed_hook.store(hook, std::memory_order_release);
}

void dispatch_shell_event(const AppCtxRef& ctx, const ShellEvent& ev, ActiveEventLoop& loop) {
  switch (ev.kind) {
    case ShellEventKind::UserWakeUp: {
      EventLoop* el = process_event_loop();
      ORB_ASSERT(el != nullptr, "a user wake-up without the process event loop");
      el->channel->drain([&](AppEvent e) { handle_app_event(ctx, loop, std::move(e)); });
      return;
    }
    case ShellEventKind::Suspended:
      ctx->app()->on_suspended(ctx);
      return;
    case ShellEventKind::MemoryWarning:
      ctx->app()->on_memory_warning(loop, ctx);
      return;
    case ShellEventKind::Resumed:
      // The first Resumed that finds the hook: a shell started later still records once.
      if (FirstResumedHook h = g_first_resumed_hook.load(std::memory_order_acquire);
          h && !g_resumed_once.exchange(true, std::memory_order_acq_rel)) {
        h();
      }
      start_hook_thread(ctx);
      return;
    case ShellEventKind::WindowEvent:
      if (WindowEventHook h = g_window_hook.load(std::memory_order_acquire); h && ev.window) {
        h(ctx, *ev.window);
      }
      return;
    case ShellEventKind::NewEvents:
    case ShellEventKind::DeviceEvent:
    case ShellEventKind::AboutToWait:
    case ShellEventKind::LoopExiting:
      return;
  }
}

}  // namespace orbgui
