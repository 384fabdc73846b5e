#include "orbgui/app/shell_dispatch.h"

#include "orbgui/app/event_loop_handlers.h"
#include "orblib/common/fatal.h"

namespace orbgui {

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
      // The main display's width for the font system is recorded by the window shell.
      start_hook_thread(ctx);
      return;
    case ShellEventKind::NewEvents:
    case ShellEventKind::WindowEvent:  // acted on by the input dispatcher
    case ShellEventKind::DeviceEvent:
    case ShellEventKind::AboutToWait:
    case ShellEventKind::LoopExiting:
      return;
  }
}

}  // namespace orbgui
