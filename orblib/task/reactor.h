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
};

// The readiness of one registered descriptor.
struct IoReadiness {
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  struct State {
    uint32_t ready = 0;
    uint64_t tick = 0;  // advances with every event, so a stale clear is ignored
    std::optional<Waker> read_waker;
    std::optional<Waker> write_waker;
  };
  TinyLockRaw<State> state;

  // Ready with the tick of the readiness seen, or pending with the waker stored.
  Poll<uint64_t> poll_ready(Context& cx, uint32_t interest);
  // Clears `interest` unless an event arrived after the poll that returned `tick`.
  void clear_ready(uint32_t interest, uint64_t tick);
};

class Reactor {
 public:
  Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  void add_timer(Instant deadline, std::shared_ptr<TimerEntry> entry);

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
