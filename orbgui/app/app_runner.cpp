#include "orbgui/app/app_runner.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "orbgui/app/event_loop.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/timer/timer_service.h"
#include "orblib/common/fatal.h"
#include "orblib/sync/tiny_lock.h"

namespace orbgui {

namespace {

constexpr int kHolderWaits = 100;
constexpr useconds_t kHolderWaitUs = 100;

orblib::TinyLockRaw<std::shared_ptr<ReopenHandler>>& reopen_slot() {
  static auto* slot = new orblib::TinyLockRaw<std::shared_ptr<ReopenHandler>>();
  return *slot;
}

}  // namespace

void run_app(const AppCtxRef& ctx) {
  EventLoop* el = process_event_loop();
  ORB_ASSERT(el != nullptr, "run_app before the event loop was created");
  ORB_ASSERT(is_event_loop_thread(), "run_app off the event-loop thread");
  el->channel->open();
  el->main_loop.set_jobs_open(true);
  timer_thread_entry();

  ctx->app()->launch(ctx);
  {
    AppShellAdapter adapter(ctx, el->main_loop);
    el->main_loop.run(adapter);
  }
  // From here every post fails; what is still queued is dropped, its replies closed.
  el->channel->close();
  el->main_loop.set_jobs_open(false);

  ctx->app()->on_exit(ctx);
  teardown(ctx);
}

void teardown(const AppCtxRef& ctx) {
  for (int i = 0; i < kHolderWaits && ctx->holder_count() > 1; ++i) ::usleep(kHolderWaitUs);

  WindowMap windows;
  std::shared_ptr<UiApp> app;
  std::shared_ptr<ListenerRegistry> listeners;
  {
    auto g = ctx->lock().lock();
    windows.swap(g->windows);
    app = std::exchange(g->app, std::make_shared<AppEventsFake>());
    listeners = std::exchange(g->listeners, std::make_shared<ListenerRegistry>());
  }
  for (auto& [id, w] : windows) release_window(true, std::move(w));
  windows.clear();
  app.reset();
  listeners.reset();
}

void set_reopen_handler(ReopenHandler handler) {
  auto p = std::make_shared<ReopenHandler>(std::move(handler));
  std::swap(*reopen_slot().lock(), p);
}

bool handle_reopen(const AppCtxRef& ctx) {
  std::shared_ptr<ReopenHandler> h = reopen_slot().get_clone();
  return h && (*h)(ctx);
}

}  // namespace orbgui
