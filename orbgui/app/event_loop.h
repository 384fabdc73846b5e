// The process event loop and the way every thread posts to it. The loop is created once, on
// the process's initial thread, before any window exists; from then on any thread may post
// app events through its proxy. A post never waits for the main thread; events keep each
// sender's order, and a burst of posts costs one eventfd write. When a run of the loop has
// returned, posts fail: `send_app_event` logs one Error line per post and drops the event.
//
//   send_app_event(app_ev::RunWithApp{[](ActiveEventLoop&, const AppCtxRef& ctx) { ... }});
//   auto answer = run_with_reply([](ActiveEventLoop&, const AppCtxRef& ctx) { return 7; });
//   std::optional<int> v = co_await answer;      // nullopt when the loop was gone
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbgui/app/app_event.h"
#include "orbgui/platform/main_loop.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orbgui {

// The app events posted to the main thread: an unbounded queue under a spin lock, and the
// main loop's app eventfd.
class AppEventChannel {
 public:
  explicit AppEventChannel(WakeFd& wake) : wake_(wake) {}

  // Queues the event and wakes the loop; the event back when the channel is closed.
  std::expected<void, AppEvent> send(AppEvent ev);

  // Loop thread: hands every queued event to `handle`, in arrival order, also those queued
  // while it runs (by handlers too), until none is left.
  template <class F>
  void drain(F&& handle) {
    // Batches alternate between two vectors that keep their capacity.
    std::vector<AppEvent> batch;
    batch.swap(spare_);
    for (;;) {
      {
        auto g = state_.lock();
        if (g->queue.empty()) break;
        batch.swap(g->queue);
      }
      for (auto& ev : batch) handle(std::move(ev));
      batch.clear();
    }
    spare_.swap(batch);
  }
  // Takes every queued event without handling it.
  std::vector<AppEvent> take_all();

  // Closing drops the queued events (their closures unrun, their replies closed) and makes
  // every later send fail; opening lets sends through again.
  void close();
  void open();
  bool is_closed();

 private:
  struct State {
    std::vector<AppEvent> queue;
    bool closed = false;
  };
  orblib::TinyLockRaw<State> state_;
  std::vector<AppEvent> spare_;  // loop thread only
  WakeFd& wake_;
};

class EventLoopProxy {
 public:
  explicit EventLoopProxy(std::shared_ptr<AppEventChannel> channel)
      : channel_(std::move(channel)) {}
  // Ok, or the event back when the loop is gone (nothing is signalled then).
  std::expected<void, AppEvent> send_event(AppEvent ev) const {
    return channel_->send(std::move(ev));
  }

 private:
  std::shared_ptr<AppEventChannel> channel_;
};

// The process event loop: the main loop and the app-event channel.
struct EventLoop {
  MainLoop& main_loop;
  std::shared_ptr<AppEventChannel> channel;
  EventLoopProxy proxy;
};

// Creates the process event loop on the calling thread, which must be the process's initial
// thread, once; otherwise the program ends. Marks the thread as the event-loop thread,
// installs the interrupt signal and publishes the proxy.
EventLoop& create_event_loop();
// The process event loop, or null before it exists.
EventLoop* process_event_loop();
// True once the proxy is published.
bool event_loop_available();
// The proxy; before it exists the program ends ("Cannot get ev proxy when not inited").
const EventLoopProxy& event_loop_proxy();

// Posts through the proxy; a failure logs "Unexpected closed event loop" and drops the event.
void send_app_event(AppEvent ev);

// Whether the calling thread runs the event loop.
bool is_event_loop_thread();

// Posts a closure to run on the main thread with the loop and the context.
void post_closure_event(app_ev::AppFn fn);
// Posts an event from anywhere without ever posting from inside the event loop's own
// callback: on the event-loop thread the post is handed to the worker-thread pool.
void dispatch_off_event_loop(AppEvent ev);

// Runs `work` (loop, context) on the main thread and answers its result. Must not be awaited
// on the main thread itself. The answer is nullopt when the work never ran (the loop has
// gone, or the event was dropped unhandled).
template <class F>
auto run_with_reply(F work) {
  using Out = std::invoke_result_t<F&, ActiveEventLoop&, const AppCtxRef&>;
  using R = std::conditional_t<std::is_void_v<Out>, orblib::Unit, Out>;
  auto [tx, rx] = make_answer_slot<R>();
  dispatch_off_event_loop(
      app_ev::RunWithApp{[work = std::move(work), tx = std::move(tx)](
                             ActiveEventLoop& loop, const AppCtxRef& ctx) mutable {
        if constexpr (std::is_void_v<Out>) {
          work(loop, ctx);
          tx.answer(orblib::Unit{});
        } else {
          tx.answer(work(loop, ctx));
        }
      }});
  return std::move(rx);
}

// The same with items handed to the work (copied for the main thread).
template <class T, class F>
auto run_with_reply(std::span<const T> items, F work) {
  return run_with_reply(
      [items = std::vector<T>(items.begin(), items.end()), work = std::move(work)](
          ActiveEventLoop& loop, const AppCtxRef& ctx) mutable {
        return work(loop, ctx, std::span<const T>(items));
      });
}

}  // namespace orbgui
