// Per-thread park and unpark: a thread parks until another thread unparks it, or until a
// time-out. One wake-up token is kept, so an unpark sent before the thread parks is not
// lost; several unparks before a park still wake it once. One futex word: parking and an
// unpark that finds nobody parked are one atomic operation each, no lock.
//
//   ThreadParker p;                            // owned by the thread that parks
//   std::thread([&] { p.unpark(); }).detach();
//   p.park();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orblib {

class ThreadParker {
 public:
  ThreadParker() = default;
  ThreadParker(const ThreadParker&) = delete;
  ThreadParker& operator=(const ThreadParker&) = delete;

  // Waits for the token and consumes it. Only the owning thread parks.
  void park();
  // Waits for the token at most `timeout`; true when it came (and was consumed).
  bool park_timeout(std::chrono::nanoseconds timeout);
  // Consumes the token if it is there, without waiting; only the owning thread.
  bool try_take() {
    int32_t notified = kNotified;
    return state_.load(std::memory_order_relaxed) == kNotified &&
           state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire);
  }
  // Hands the token over, waking the parked thread; from any thread.
  void unpark();

 private:
  static constexpr int32_t kEmpty = 0;
  static constexpr int32_t kNotified = 1;
  static constexpr int32_t kParked = -1;
  std::atomic<int32_t> state_{kEmpty};
};

}  // namespace orblib
