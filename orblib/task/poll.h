// The poll layer of the runtime: what a waiting operation reports (`Poll`), how it asks to
// be polled again (`Waker`, handed in through `Context`), and the leaf futures built on it.
//
// A leaf future is any type with `Poll<T> poll(Context&)`: it either returns ready with
// its output, or stores a clone of `cx.waker()` where the event it waits for will find it
// and returns pending. A woken task polls the leaf again, so a leaf re-checks its condition
// on every poll and a spurious wake-up costs one poll. Destroying a leaf that is waiting
// must remove its waker from wherever it stored it.
//
//   class Ready { Poll<int> poll(Context&) { return 7; } };
//   Ready ready;
//   int v = co_await ready;                 // inside an orblib::Future coroutine
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "orblib/common/fatal.h"

namespace orblib {

// The output of an operation that yields nothing.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

struct PendingTag {};
struct ReadyTag {};
inline constexpr PendingTag kPending{};
inline constexpr ReadyTag kReady{};

// Pending, or ready with a value.
template <class T>
class [[nodiscard]] Poll {
 public:
  Poll(PendingTag) {}  // NOLINT(google-explicit-constructor)
  template <class U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Poll> &&
           !std::same_as<std::remove_cvref_t<U>, PendingTag>) Poll(U&& v)
      : value_(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)

  Poll(Poll&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (o.value_) value_.emplace(std::move(*o.value_));
  }
  // Works for outputs that can be moved but not assigned (guards).
  Poll& operator=(Poll&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      value_.reset();
      if (o.value_) value_.emplace(std::move(*o.value_));
    }
    return *this;
  }

  bool is_ready() const { return value_.has_value(); }
  bool is_pending() const { return !value_.has_value(); }
  T& value() { return *value_; }
  T take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

// Ready with a reference (to a value the leaf's owner keeps alive).
template <class T>
class [[nodiscard]] Poll<T&> {
 public:
  Poll(PendingTag) {}       // NOLINT(google-explicit-constructor)
  Poll(T& v) : ptr_(&v) {}  // NOLINT(google-explicit-constructor)
  bool is_ready() const { return ptr_ != nullptr; }
  bool is_pending() const { return ptr_ == nullptr; }
  T& value() { return *ptr_; }
  T& take() { return *ptr_; }

 private:
  T* ptr_ = nullptr;
};

template <>
class [[nodiscard]] Poll<void> {
 public:
  Poll(PendingTag) {}               // NOLINT(google-explicit-constructor)
  Poll(ReadyTag) : ready_(true) {}  // NOLINT(google-explicit-constructor)
  bool is_ready() const { return ready_; }
  bool is_pending() const { return !ready_; }
  void take() {}

 private:
  bool ready_ = false;
};

// Something a waker can schedule: a task, a thread blocked in block_on. Reference counted
// through the wakers that point at it.
class WakeTarget {
 public:
  // Schedules the target to be polled again; may run on any thread, never blocks.
  virtual void wake_by_ref() noexcept = 0;
  virtual void retain() noexcept = 0;
  virtual void release() noexcept = 0;

 protected:
  ~WakeTarget() = default;
};

// A counted handle that schedules one task (or blocked thread) to be polled again. Copying
// takes a reference and never allocates. Waking a task that is running re-runs it once.
class Waker {
 public:
  Waker() = default;
  // Adopts one reference the caller already holds.
  static Waker adopt(WakeTarget* target) { return Waker(target); }
  Waker(const Waker& o) noexcept : target_(o.target_) {
    if (target_) target_->retain();
  }
  Waker(Waker&& o) noexcept : target_(std::exchange(o.target_, nullptr)) {}
  Waker& operator=(Waker o) noexcept {
    std::swap(target_, o.target_);
    return *this;
  }
  ~Waker() {
    if (target_) target_->release();
  }

  void wake_by_ref() const {
    if (target_) target_->wake_by_ref();
  }
  void wake() && {
    Waker w = std::move(*this);
    w.wake_by_ref();
  }
  // Whether both wake the same target: a leaf that already holds an equal waker keeps it.
  bool will_wake(const Waker& o) const { return target_ == o.target_; }
  explicit operator bool() const { return target_ != nullptr; }

  // Gives up the reference without releasing it (the pair of `adopt`).
  WakeTarget* leak() { return std::exchange(target_, nullptr); }

 private:
  explicit Waker(WakeTarget* t) : target_(t) {}
  WakeTarget* target_ = nullptr;
};

// Stores a clone of `w` into `slot` unless the slot already wakes the same target.
inline void store_waker(std::optional<Waker>& slot, const Waker& w) {
  if (!slot || !slot->will_wake(w)) slot = w;
}

// What a poll is given: the waker of the task being polled.
class Context {
 public:
  explicit Context(const Waker& waker) : waker_(waker) {}
  const Waker& waker() const { return waker_; }

 private:
  const Waker& waker_;
};

namespace detail {
template <class P>
struct PollOutput {
  static constexpr bool kIsPoll = false;
};
template <class T>
struct PollOutput<Poll<T>> {
  static constexpr bool kIsPoll = true;
  using type = T;
};
}  // namespace detail

// A leaf future: `Poll<T> poll(Context&)`.
template <class L>
concept Pollable = requires(L& leaf, Context& cx) {
  leaf.poll(cx);
}
&&detail::PollOutput<decltype(std::declval<L&>().poll(std::declval<Context&>()))>::kIsPoll;

template <Pollable L>
using PollOutputT =
    typename detail::PollOutput<decltype(std::declval<L&>().poll(std::declval<Context&>()))>::type;

// Pending on its first poll, after asking to be polled again behind the other ready tasks;
// ready on the second.
class YieldNow {
 public:
  Poll<void> poll(Context& cx) {
    ORB_ASSERT(state_ != State::Done, "yield_now polled after it completed");
    if (state_ == State::Start) {
      state_ = State::Yielded;
      cx.waker().wake_by_ref();
      return kPending;
    }
    state_ = State::Done;
    return kReady;
  }

 private:
  enum class State : uint8_t { Start, Yielded, Done };
  State state_ = State::Start;
};

namespace task {
// Gives the thread to the other ready tasks once.
inline YieldNow yield_now() {
  return {};
}
}  // namespace task

}  // namespace orblib
