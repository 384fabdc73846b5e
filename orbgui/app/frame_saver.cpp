#include "orbgui/app/frame_saver.h"

#include "orbgui/app/app_event.h"
#include "orbgui/app/event_loop.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace orbgui {

namespace {
constexpr std::string_view kLogTarget = "orbgui::platform::window_manage::window_rects_widget";
}  // namespace

FrameQueryFn query_window_frame_by_root(UiNodePtr root) {
  return [root = std::move(root)] {
    auto [tx, rx] = make_answer_slot<FrameQuery>();
    send_app_event(app_ev::RunWithWindow{
        root, [tx = std::move(tx)](const AppCtxRef& ctx, AppWindow* w) mutable {
          tx.answer(w == nullptr ? FrameQuery{FrameQuery::kNoWindow, false, {}, {}}
                                 : query_window_frame(ctx, w->id()));
        }});
    return std::move(rx);
  };
}

orblib::Future<void> save_window_frame(orblib::CancelFlag token, FrameKeyLock lock,
                                       FrameQueryFn query, FrameSaveTiming timing) {
  auto settle = orblib::task::sleep_for(timing.settle);
  co_await settle;
  if (token.is_cancelled()) co_return;
  auto answer = query();
  std::optional<FrameQuery> q = co_await answer;
  // A window closed meanwhile ends the save without a message.
  if (token.is_cancelled() || !q || q->code != FrameQuery::kOk) co_return;
  auto delay = orblib::task::sleep_for(timing.delay);
  co_await delay;
  if (token.is_cancelled()) co_return;

  std::optional<WindowRectStatus> previous;
  if (q->maximized) {
    auto take = lock->lock();
    auto g = co_await take;
    const uint8_t key = *g;
    auto load = orblib::task::spawn_blocking([key] { return load_window_rect_status(key); });
    auto loaded = co_await load;
    if (!loaded) {
      log_window_frame_error(loaded.error());
      co_return;
    }
    previous = *loaded;
  }
  const WindowRectStatus record = record_to_save(*q, previous);
  auto take = lock->lock();
  auto g = co_await take;
  const uint8_t key = *g;
  // The save syncs the file and its directory: off the async workers.
  auto store =
      orblib::task::spawn_blocking([key, record] { return store_window_rect_status(key, record); });
  auto stored = co_await store;
  if (!stored) log_window_frame_error(stored.error());
}

orblib::Future<orblib::Result<bool>> restore_window_frame(UiNodePtr root, FrameKeyLock lock,
                                                          std::optional<bool> maximized) {
  auto take = lock->lock();
  auto g = co_await take;
  const uint8_t key = *g;
  auto load = orblib::task::spawn_blocking([key] { return load_window_rect_status(key); });
  orblib::Result<std::optional<WindowRectStatus>> loaded = co_await load;
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return false;
  send_app_event(app_ev::RunWithWindow{std::move(root), [r = frame_request_of(**loaded, maximized)](
                                                            const AppCtxRef& ctx, AppWindow* w) {
                                         if (w != nullptr) apply_window_frame(ctx, w->id(), r);
                                       }});
  co_return true;
}

void log_window_frame_error(const orblib::Error& error) {
  ORB_WARN("Win rect wg err: {}", error);
}

void FrameSaver::schedule() {
  if (st_) st_->cancel();
  auto [owner, job] = orblib::cancel_flag_pair();
  st_.emplace(std::move(owner));
  // The task runs on its own; cancelling `st_` is how it is stopped.
  (void)orblib::task::spawn(save_window_frame(std::move(job), lock_, query_, timing_));
}

}  // namespace orbgui
