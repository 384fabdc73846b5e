// Spawning on the global runtime and the handles of spawned work.
//
//   Task<int> t = task::spawn(compute());     // starts running on a worker thread
//   int v = co_await t;                       // or drop `t`: the future still runs to its end
//   Task<std::string> b = task::spawn_blocking([] { return read_file(); });
//
// A `Task` only observes: dropping it never cancels the spawned future, whose output is then
// dropped on the runtime when it completes. Jobs that must stop early are told so by other
// means (a `CancelFlag`, a stop flag with a notifier).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "orblib/task/runtime.h"

namespace orblib {

namespace detail {

template <class T>
using StoredOutput = std::conditional_t<std::is_void_v<T>, Unit, T>;

// The output slot shared by the producer (a task or a blocking job) and its `Task` handle.
template <class T>
class JoinState {
 public:
  using Stored = StoredOutput<T>;

  // The handle is gone; the producer keeps running and drops its output.
  virtual void release_join() noexcept = 0;

  bool is_finished() const { return finished_.load(std::memory_order_acquire); }

  Poll<T> poll_join(Context& cx) {
    if (!finished_.load(std::memory_order_acquire)) {
      std::lock_guard<TinyLockByte> g(lock_);
      if (!finished_.load(std::memory_order_acquire)) {
        store_waker(waker_, cx.waker());
        return kPending;
      }
    }
    // The producer wrote the output before it set `finished_` and never touches it again.
    ORB_ASSERT(out_.has_value(), "task output polled after it was taken");
    [[maybe_unused]] Stored v = std::move(*out_);
    out_.reset();
    if constexpr (std::is_void_v<T>) {
      return kReady;
    } else {
      return Poll<T>(std::move(v));
    }
  }

 protected:
  JoinState() = default;
  ~JoinState() = default;

  void complete(Stored&& v) noexcept {
    std::optional<Waker> w;
    {
      std::lock_guard<TinyLockByte> g(lock_);
      if (detached_) return;  // nobody will read it: `v` is dropped here, on the runtime
      out_.emplace(std::move(v));
      finished_.store(true, std::memory_order_release);
      w = std::move(waker_);
      waker_.reset();
    }
    if (w) std::move(*w).wake();
  }

  void detach() noexcept {
    std::optional<Stored> dropped;
    std::optional<Waker> w;
    {
      std::lock_guard<TinyLockByte> g(lock_);
      detached_ = true;
      if (out_) dropped.emplace(std::move(*out_));
      out_.reset();
      w = std::move(waker_);
      waker_.reset();
    }
  }

 private:
  TinyLockByte lock_;
  std::atomic<bool> finished_{false};
  bool detached_ = false;
  std::optional<Stored> out_;
  std::optional<Waker> waker_;
};

template <class T>
class SpawnedTask final : public task::detail::TaskHeader, public JoinState<T> {
 public:
  explicit SpawnedTask(Future<T> f) : TaskHeader(2), driver_(std::move(f)) {}
  void start() { schedule_new(); }
  void release_join() noexcept override {
    this->detach();
    release();
  }

 private:
  bool run_step(Context& cx) noexcept override {
    if (!driver_.drive(cx)) return false;
    if constexpr (std::is_void_v<T>) {
      driver_.reset();
      this->complete(Unit{});
    } else {
      T out = driver_.take_output();
      driver_.reset();  // the frame is freed before the handle sees the output
      this->complete(std::move(out));
    }
    return true;
  }
  void destroy() noexcept override { delete this; }

  FutureDriver<T> driver_;
};

template <class R, class F>
class BlockingJob final : public task::detail::BlockingJobBase, public JoinState<R> {
 public:
  explicit BlockingJob(F&& f) : fn_(std::move(f)) {}
  void release_join() noexcept override {
    this->detach();
    unref();
  }
  void run_job() noexcept override {
    if constexpr (std::is_void_v<R>) {
      fn_();
      this->complete(Unit{});
    } else {
      this->complete(fn_());
    }
    unref();
  }

 private:
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::atomic<uint32_t> refs_{2};
  F fn_;
};

}  // namespace detail

// The handle of spawned work. Awaiting it yields the output once; dropping it detaches.
template <class T>
class [[nodiscard]] Task {
 public:
  Task() = default;
  explicit Task(detail::JoinState<T>* state) : state_(state) {}
  Task(Task&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
  }
  ~Task() { detach(); }

  // Pending until the work finished. Takes one unit of the task's cooperative budget.
  Poll<T> poll(Context& cx) {
    ORB_ASSERT(state_ != nullptr, "polling an empty Task");
    if (!task::detail::consume_budget()) {
      cx.waker().wake_by_ref();
      return kPending;
    }
    return state_->poll_join(cx);
  }
  bool is_finished() const { return state_ && state_->is_finished(); }
  bool valid() const { return state_ != nullptr; }
  // Gives up the handle; the work runs on.
  void detach() {
    if (state_) std::exchange(state_, nullptr)->release_join();
  }

 private:
  detail::JoinState<T>* state_ = nullptr;
};

namespace task {

// Runs `f` on the global runtime's worker threads.
template <class T>
Task<T> spawn(Future<T> f) {
  ORB_ASSERT(f.valid(), "spawning an empty future");
  auto* t = new ::orblib::detail::SpawnedTask<T>(std::move(f));
  t->start();
  return Task<T>(t);
}

// Runs `f` on one of the runtime's blocking threads; await the handle for its result.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto* job = new ::orblib::detail::BlockingJob<R, F>(std::move(f));
  global_runtime().submit_blocking(job);
  return Task<R>(job);
}

}  // namespace task
}  // namespace orblib
