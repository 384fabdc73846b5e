// An async mutex over a value: a lock byte, a FIFO queue of waiting tasks, the value.
//
//   AsyncLock<State> state;
//   auto take = state.lock();
//   auto g = co_await take;               // waits without blocking the thread
//   g->count += 1;                        // released when `g` goes
//
// A waiter woken by an unlock re-registers at the back and competes for the byte, so a
// task that arrives while the byte is free takes it ahead of a woken waiter: the lock is
// not strictly first-come first-served, but never loses a wake-up. `lock_blocking` is for
// threads that cannot await (it spins on the byte, yielding the thread between tries).
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/sync/que_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orblib {

template <class T>
class AsyncLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    T& operator*() const { return lock_->data_; }
    T* operator->() const { return &lock_->data_; }
    T& get() const { return lock_->data_; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* l) : lock_(l) {}
    AsyncLock* lock_;
  };

  // The future of `lock`: a leaf resolving to the guard.
  class [[nodiscard]] LockFuture {
   public:
    explicit LockFuture(AsyncLock* l) : lock_(l) {}
    LockFuture(LockFuture&&) noexcept = default;

    Poll<Guard> poll(Context& cx) {
      ORB_ASSERT(!done_, "AsyncLock::lock polled after it completed");
      if (!started_) {
        started_ = true;
        if (lock_->try_take()) return finish();
        if (auto g = register_and_try()) return std::move(*g);
      }
      for (;;) {
        if (waiter_->poll(cx).is_pending()) return kPending;
        waiter_.reset();
        if (auto g = register_and_try()) return std::move(*g);
      }
    }

   private:
    // Registration before the second try closes the gap in which an unlock could go
    // unnoticed: either the try sees the byte free or the unlock notifies this waiter.
    // (Both sides are sequentially consistent exchanges and stores: the queue's lock is
    // taken by a seq_cst exchange after the unlock's store.)
    std::optional<Guard> register_and_try() {
      waiter_.emplace(lock_->even_);
      if (!lock_->try_take()) return std::nullopt;
      waiter_.reset();  // hands on a notification that arrived meanwhile
      return finish();
    }
    Guard finish() {
      done_ = true;
      return Guard(lock_);
    }
    AsyncLock* lock_;
    std::optional<QueWaiter> waiter_;
    bool started_ = false;
    bool done_ = false;
  };

  AsyncLock() = default;
  explicit AsyncLock(T value) : data_(std::move(value)) {}
  template <class... Args>
  explicit AsyncLock(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  LockFuture lock() { return LockFuture(this); }
  std::optional<Guard> try_lock() {
    if (!try_take()) return std::nullopt;
    return Guard(this);
  }
  // For a thread that cannot await: spins on the byte, yielding the thread between tries.
  Guard lock_blocking() {
    while (!try_take()) ::sched_yield();
    return Guard(this);
  }

  bool is_locked() const { return locked_.load(std::memory_order_relaxed) != 0; }
  // Direct access for the lock's sole owner (construction, destruction).
  T& get_mut_unlocked() { return data_; }
  QueNotifier& waiters() { return even_; }

 private:
  bool try_take() { return locked_.exchange(1, std::memory_order_seq_cst) == 0; }
  void release() {
    locked_.store(0, std::memory_order_seq_cst);
    even_.notify_one();
  }

  std::atomic<uint8_t> locked_{0};
  QueNotifier even_;
  T data_{};
};

}  // namespace orblib
