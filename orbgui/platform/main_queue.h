// Jobs for the main thread, in order: what the main dispatch queue is elsewhere. `post`
// queues a job from any thread; `run_sync` runs one on the main thread and waits for its
// result (inline when called there). Once the process loop has ended a run, jobs are refused
// and `run_sync` answers nothing instead of waiting.
//
//   MainQueue::post([] { set_icon_on_windows(); });
//   std::optional<bool> key = MainQueue::run_sync([w] { return w->is_key(); });
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "orbgui/platform/main_loop.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/utils/answer_slot.h"
#include "orblib/task/poll.h"

namespace orbgui {

class MainQueue {
 public:
  // False, and the job is dropped, when the process loop does not exist or has closed.
  static bool post(MainLoop::Job job) {
    MainLoop* loop = MainLoop::process_loop();
    return loop != nullptr && loop->post_job(std::move(job));
  }

  // The job's result, or nullopt when it could not run. Never on a runtime worker: it
  // blocks the calling thread.
  template <class F>
  static auto run_sync(F job) {
    using Out = std::invoke_result_t<F&>;
    using R = std::conditional_t<std::is_void_v<Out>, orblib::Unit, Out>;
    if (is_main_thread()) return std::optional<R>(call<Out>(job));
    auto [tx, rx] = make_answer_slot<R>();
    post([job = std::move(job), tx = std::move(tx)]() mutable { tx.answer(call<Out>(job)); });
    return rx.wait();
  }

 private:
  template <class Out, class F>
  static auto call(F& job) {
    if constexpr (std::is_void_v<Out>) {
      job();
      return orblib::Unit{};
    } else {
      return job();
    }
  }
};

}  // namespace orbgui
