// `Future<T>`: a lazy coroutine. Nothing runs until it is awaited by another future or
// driven by the runtime (`task::spawn`, `block_on`, `join`, `select`).
//
//   Future<int> answer() { auto y = task::yield_now(); co_await y; co_return 42; }
//   Future<void> caller() { auto a = answer(); int v = co_await a; ... }
//
// Inside a future, `co_await` takes another `Future` or any leaf (`Pollable`). A chain of
// futures awaiting each other parks at its innermost pending leaf: the driver remembers
// that leaf and the coroutine waiting on it, polls the leaf again when the task is woken,
// and resumes the coroutine only once the leaf is ready. Destroying a suspended future
// destroys its frame, and with it the frames it awaits and the leaf it waits on, whose
// destructor deregisters the waker.
//
// g++ 12: await named locals only, as statements of their own (never in a condition or
// beside && || ?:), and take coroutine parameters by value; docs/ARCHITECTURE.md says why,
// scripts/check enforces the first.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/task/poll.h"

namespace orblib {

template <class T>
class Future;

namespace detail {

// Where a chain of coroutines parks while its innermost await is pending.
struct DriveSlot {
  Context* cx = nullptr;
  // Polls the pending leaf again; true once it is ready (its output is kept by the awaiter).
  bool (*poll_fn)(void* awaiter, Context& cx) = nullptr;
  void* awaiter = nullptr;
  std::coroutine_handle<> resume;
};

template <class L>
class LeafAwaiter {
 public:
  using Output = PollOutputT<L>;
  LeafAwaiter(L& leaf, DriveSlot* slot) : leaf_(leaf), slot_(slot) {}

  bool await_ready() {
    result_ = leaf_.poll(*slot_->cx);
    return result_.is_ready();
  }
  void await_suspend(std::coroutine_handle<> h) {
    slot_->poll_fn = &LeafAwaiter::poll_again;
    slot_->awaiter = this;
    slot_->resume = h;
  }
  Output await_resume() { return result_.take(); }

 private:
  static bool poll_again(void* self, Context& cx) {
    auto* a = static_cast<LeafAwaiter*>(self);
    a->result_ = a->leaf_.poll(cx);
    return a->result_.is_ready();
  }
  L& leaf_;
  DriveSlot* slot_;
  Poll<Output> result_{kPending};
};

template <class T>
class Promise;

template <class T>
class FutureAwaiter {
 public:
  using Handle = std::coroutine_handle<Promise<T>>;
  FutureAwaiter(Handle child, DriveSlot* slot) : child_(child), slot_(slot) {}
  bool await_ready() const noexcept { return false; }
  // The child runs inline; the parent suspends only if the child parked on a leaf. A
  // symmetric transfer (returning the child's handle) would be shorter, but it is a tail
  // call only when optimised: at -O0 and under ASan a loop of awaits that finish at once
  // grows the stack by a frame per iteration until it overflows.
  bool await_suspend(std::coroutine_handle<> parent) noexcept {
    auto& p = child_.promise();
    p.slot = slot_;
    p.continuation = nullptr;
    child_.resume();
    if (child_.done()) return false;
    p.continuation = parent;
    return true;
  }
  T await_resume() { return child_.promise().take_result(); }

 private:
  Handle child_;
  DriveSlot* slot_;
};

class PromiseBase {
 public:
  DriveSlot* slot = nullptr;
  std::coroutine_handle<> continuation;
  // The slot a root future parks in; a future awaited by another parks in its parent's.
  DriveSlot own_slot;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  // A failure inside a task ends the program; nothing unwinds across a task.
  void unhandled_exception() noexcept { std::terminate(); }

  template <class U>
  FutureAwaiter<U> await_transform(Future<U>&& f);
  template <class U>
  FutureAwaiter<U> await_transform(Future<U>& f);
  template <class L>
  requires Pollable<std::remove_reference_t<L>> LeafAwaiter<std::remove_reference_t<L>>
  await_transform(L&& leaf) {
    return LeafAwaiter<std::remove_reference_t<L>>(leaf, slot);
  }
};

template <class T>
class Promise : public PromiseBase {
 public:
  Future<T> get_return_object() noexcept;
  template <class U = T>
  requires std::constructible_from<T, U&&>
  void return_value(U&& v) { value_.emplace(std::forward<U>(v)); }
  T take_result() {
    ORB_ASSERT(value_.has_value(), "future output taken twice");
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Future<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take_result() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  using Output = T;

  Future() = default;
  Future(Future&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Future() { reset(); }

  bool valid() const { return static_cast<bool>(h_); }
  Handle handle() const { return h_; }
  void reset() {
    if (h_) std::exchange(h_, nullptr).destroy();
  }

 private:
  friend class detail::Promise<T>;
  explicit Future(Handle h) : h_(h) {}
  Handle h_;
};

namespace detail {

template <class T>
Future<T> Promise<T>::get_return_object() noexcept {
  return Future<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Future<void> Promise<void>::get_return_object() noexcept {
  return Future<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A finished future sits at its final suspend point: resuming it again is undefined.
template <class U>
FutureAwaiter<U> PromiseBase::await_transform(Future<U>&& f) {
  ORB_ASSERT(f.valid(), "awaiting an empty future");
  ORB_ASSERT(!f.handle().done(), "awaiting a future that already completed");
  return FutureAwaiter<U>(f.handle(), slot);
}
template <class U>
FutureAwaiter<U> PromiseBase::await_transform(Future<U>& f) {
  ORB_ASSERT(f.valid(), "awaiting an empty future");
  ORB_ASSERT(!f.handle().done(), "awaiting a future that already completed");
  return FutureAwaiter<U>(f.handle(), slot);
}

}  // namespace detail

// Runs a root future step by step: each `drive` resumes it until it completes or parks at
// a pending leaf. A driven future is itself a leaf (`poll`), which is how spawn, block_on,
// join and select run futures.
template <class T>
class FutureDriver {
 public:
  FutureDriver() = default;
  explicit FutureDriver(Future<T> f) : fut_(std::move(f)) {}
  FutureDriver(FutureDriver&&) noexcept = default;
  FutureDriver& operator=(FutureDriver&&) noexcept = default;

  // Runs until the future completes (true) or parks (false).
  bool drive(Context& cx) {
    ORB_ASSERT(fut_.valid() && !done_, "future polled after it completed");
    auto h = fut_.handle();
    auto& p = h.promise();
    p.own_slot.cx = &cx;
    if (!started_) {
      started_ = true;
      p.slot = &p.own_slot;
      h.resume();
    } else {
      auto& slot = p.own_slot;
      if (!slot.poll_fn(slot.awaiter, cx)) return false;
      auto next = slot.resume;
      slot.poll_fn = nullptr;
      next.resume();
    }
    if (h.done()) {
      done_ = true;
      return true;
    }
    ORB_ASSERT(p.own_slot.poll_fn != nullptr, "future parked without a pending leaf");
    return false;
  }
  T take_output() { return fut_.handle().promise().take_result(); }
  // Frees the coroutine frame (after the output was taken).
  void reset() { fut_.reset(); }
  bool started() const { return started_; }
  bool done() const { return done_; }

  Poll<T> poll(Context& cx) {
    if (!drive(cx)) return kPending;
    if constexpr (std::is_void_v<T>) {
      reset();
      return kReady;
    } else {
      T out = take_output();
      reset();
      return out;
    }
  }

 private:
  Future<T> fut_;
  bool started_ = false;
  bool done_ = false;
};

// Makes a future of any leaf.
template <Pollable L>
Future<PollOutputT<L>> into_future(L leaf) {
  co_return co_await leaf;
}

}  // namespace orblib
