// A first-in-first-out wake-up queue for tasks. A task registers a waiter, awaits it, and
// is woken when somebody notifies one or all waiters, oldest first. A waiter that is
// dropped after it was notified, but before a poll saw it, hands the wake-up on to the
// next waiter, so no wake-up is lost. A waiter that leaves unlinks itself from the queue,
// so the queue holds exactly the waiters still waiting, and waiting allocates nothing.
//
//   QueNotifier q;
//   QueWaiter w = q.register_waiter();
//   co_await w;                 // elsewhere: q.notify_one();
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "orblib/sync/tiny_lock.h"
#include "orblib/sync/waiter_list.h"
#include "orblib/task/poll.h"

namespace orblib {

class QueWaiter;

class QueNotifier {
 public:
  QueNotifier();
  // Another handle to the same queue.
  QueNotifier(const QueNotifier& o) noexcept;
  QueNotifier& operator=(const QueNotifier& o) noexcept;
  ~QueNotifier();

  // A waiter at the back of the queue (not yet notified).
  QueWaiter register_waiter();
  // Wakes the oldest live waiter; false when there is none.
  bool notify_one();
  // Wakes every live waiter in queue order; returns how many.
  size_t notify_all();

  // Live waiters (registered, not yet finished) and waiters still queued (not notified).
  size_t waiter_count() const;
  size_t queued_ids() const;

  void debug_fmt(std::string& out) const;

 private:
  friend class QueWaiter;
  struct State {
    WaiterList queue;
    size_t live = 0;
  };
  struct Inner {
    std::atomic<uint64_t> refs{1};
    TinyLockWord<State> state;
  };
  // Notifies the oldest queued waiter.
  static bool wake_next(State& s);
  static void release(Inner* inner);

  Inner* inner_;
};

// One place in a `QueNotifier`'s queue; a leaf future that is ready once notified.
class [[nodiscard]] QueWaiter {
 public:
  // Registers at the back of `q`'s queue, as `q.register_waiter()` does, in place: a
  // waiter emplaced into its final home is never moved (a move relinks under the lock).
  explicit QueWaiter(QueNotifier& q);
  QueWaiter(QueWaiter&& o) noexcept;
  QueWaiter& operator=(QueWaiter&&) = delete;
  ~QueWaiter();

  Poll<void> poll(Context& cx);
  // Leaves the queue without handing a wake-up on; true when a notification had arrived
  // that no poll consumed (the caller then decides where it goes).
  bool leave();

 private:
  friend class QueNotifier;
  QueNotifier::Inner* inner_;
  WaitNode node_;          // guarded by the notifier's lock
  bool finished_ = false;  // consumed by a ready poll, or left
};

}  // namespace orblib
