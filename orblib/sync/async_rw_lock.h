// An async read-write lock over a value. Readers share it while no writer holds it; a
// writer holds it alone. A released lock is handed straight to the tasks it wakes: a
// writer's release admits every waiting reader at once (else the oldest writer), the last
// reader's release admits the oldest waiting writer. Readers that arrive while the lock is
// read-held get in at once, also while writers wait.
//
//   AsyncRwLock<Index> index;
//   { auto read = index.read(); auto r = co_await read; use(*r); }
//   { auto write = index.write(); auto w = co_await write; w->rebuild(); }
//
// A waiter dropped after the lock was handed to it (before it saw the hand-over) passes
// its share to the next waiter of its queue, or releases it as its guard would have.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/sync/que_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orblib {

// g++ 12 at -O2 and above reports the guards' lock pointer as maybe uninitialized once a
// guard sits in a std::optional (its Poll) and is destroyed through it: GCC bug 80635, a
// false positive of -Wmaybe-uninitialized through std::optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <class T>
class AsyncRwLock {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    const T& operator*() const { return lock_->data_; }
    const T* operator->() const { return &lock_->data_; }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    T& operator*() const { return lock_->data_; }
    T* operator->() const { return &lock_->data_; }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  // The futures of `read` and `write`: leaves resolving to a guard.
  template <bool kWrite>
  class [[nodiscard]] AcquireFuture {
   public:
    using Guard = std::conditional_t<kWrite, WriteGuard, ReadGuard>;
    explicit AcquireFuture(AsyncRwLock* l) : lock_(l) {}
    AcquireFuture(AcquireFuture&& o) noexcept
        : lock_(o.lock_), waiter_(std::move(o.waiter_)), state_(o.state_) {
      o.state_ = State::Moved;
    }
    AcquireFuture& operator=(AcquireFuture&&) = delete;
    ~AcquireFuture() {
      if (state_ == State::Waiting) lock_->abandon_wait(*waiter_, kWrite);
    }

    Poll<Guard> poll(Context& cx) {
      ORB_ASSERT(state_ == State::Start || state_ == State::Waiting,
                 "AsyncRwLock future polled after it completed");
      if (state_ == State::Start) {
        auto s = lock_->locked_.lock();
        if (kWrite ? *s == 0 : *s != -1) {
          *s = kWrite ? -1 : *s + 1;
          state_ = State::Done;
          return Guard(lock_);
        }
        waiter_.emplace(kWrite ? lock_->write_queue_ : lock_->read_queue_);
        state_ = State::Waiting;
      }
      if (waiter_->poll(cx).is_pending()) return kPending;
      // The releasing side counted this task in already.
      waiter_.reset();
      state_ = State::Done;
      return Guard(lock_);
    }

   private:
    enum class State : uint8_t { Start, Waiting, Done, Moved };
    AsyncRwLock* lock_;
    std::optional<QueWaiter> waiter_;
    State state_ = State::Start;
  };
  using ReadFuture = AcquireFuture<false>;
  using WriteFuture = AcquireFuture<true>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : data_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  ReadFuture read() { return ReadFuture(this); }
  WriteFuture write() { return WriteFuture(this); }

  // n > 0: n readers hold it; 0: free; -1: a writer holds it.
  int64_t state() { return locked_.get_clone(); }
  T& get_mut_unlocked() { return data_; }

 private:
  // Under the state lock.
  void release_read_locked(int64_t& s) {
    s -= 1;
    if (s == 0 && write_queue_.notify_one()) s = -1;
  }
  void release_write_locked(int64_t& s) {
    const size_t readers = read_queue_.notify_all();
    if (readers > 0) {
      s = static_cast<int64_t>(readers);
    } else if (!write_queue_.notify_one()) {
      s = 0;
    }
  }
  void release_read() {
    auto s = locked_.lock();
    release_read_locked(*s);
  }
  void release_write() {
    auto s = locked_.lock();
    release_write_locked(*s);
  }
  // A waiting future is dropped. A hand-over it never saw goes to the next waiter of the
  // same queue, or is released as its guard would have been.
  void abandon_wait(QueWaiter& w, bool write) {
    auto s = locked_.lock();
    if (!w.leave()) return;
    QueNotifier& queue = write ? write_queue_ : read_queue_;
    if (queue.notify_one()) return;
    if (write) {
      release_write_locked(*s);
    } else {
      release_read_locked(*s);
    }
  }

  QueNotifier write_queue_;
  TinyLockRaw<int64_t> locked_{0};
  QueNotifier read_queue_;
  T data_{};
};

#pragma GCC diagnostic pop

}  // namespace orblib
