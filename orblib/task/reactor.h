// The runtime's driver thread: a timer heap and an epoll set, served by one thread that
// sleeps in epoll_wait until the next deadline or the next readiness event. Timers and
// file descriptors hand it a waker; it wakes the waker when the deadline passes or the
// descriptor becomes ready. Descriptors are registered edge-triggered: readiness is kept
// as bits that the reader clears when a read meets EAGAIN.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "orblib/sync/tiny_lock.h"
#include "orblib/sync/waiter_list.h"
#include "orblib/task/poll.h"

namespace orblib::task {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One armed timer, shared by its `Sleep` future and the heap.
struct TimerEntry {
  struct State {
    std::optional<Waker> waker;
    bool fired = false;
  };
  TinyLockRaw<State> state;
  // Guarded by the reactor's timer lock.
  bool in_heap = false;
  bool cancelled = false;
};

struct IoReadiness;

// One future's wait for a descriptor's readiness in one direction; a member of that future.
// Every waiter of a direction is woken by an event (two tasks reading one descriptor both
// learn of it), and a waiter that goes away leaves its list at once.
class IoWaiter {
 public:
  IoWaiter() = default;
  IoWaiter(IoWaiter&& o) noexcept;
  IoWaiter& operator=(IoWaiter&&) = delete;
  ~IoWaiter();

 private:
  friend struct IoReadiness;
  std::shared_ptr<IoReadiness> owner_;  // set by the first pending poll
  uint32_t interest_ = 0;
  WaitNode node_;  // guarded by the owner's state lock
};

// The readiness of one registered descriptor.
struct IoReadiness : std::enable_shared_from_this<IoReadiness> {
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  struct State {
    uint32_t ready = 0;
    uint64_t tick = 0;  // advances with every event, so a stale clear is ignored
    WaiterList readers;
    WaiterList writers;
    WaiterList& waiters(uint32_t interest) { return interest == kRead ? readers : writers; }
  };
  TinyLockRaw<State> state;

  // Ready with the tick of the readiness seen, or pending with `w` queued for the next event.
  Poll<uint64_t> poll_ready(Context& cx, uint32_t interest, IoWaiter& w);
  // Clears `interest` unless an event arrived after the poll that returned `tick`.
  void clear_ready(uint32_t interest, uint64_t tick);
  // Marks `bits` ready and wakes every waiter of those directions (the reactor's events).
  void set_ready(uint32_t bits);
  size_t waiter_count(uint32_t interest) { return state.lock()->waiters(interest).size(); }
};

class Reactor {
 public:
  Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  void add_timer(Instant deadline, std::shared_ptr<TimerEntry> entry);
  // The timer's future went away before the deadline: the entry leaves the heap (cancelled
  // entries are skipped, and swept out once they make up half of it).
  void cancel_timer(TimerEntry& entry);
  // Entries in the timer heap, cancelled ones not yet swept included; for tests.
  size_t timer_count();

  // Registers `fd` for read and write readiness; the token names it for deregistration.
  // Fails with errno.
  struct Registration {
    uint64_t token = 0;
    std::shared_ptr<IoReadiness> readiness;
  };
  std::optional<Registration> register_fd(int fd, int* err);
  void deregister_fd(int fd, uint64_t token);

 private:
  struct Inner;
  void run();
  Inner* inner_;
};

}  // namespace orblib::task
