#include "orblib/sync/thread_parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace orblib {
namespace {

// Sleeps while `*word == expected`, at most `timeout` when given; spurious returns are
// allowed (the caller re-checks).
void futex_wait(std::atomic<int32_t>& word, int32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void futex_wake_one(std::atomic<int32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace

void ThreadParker::park() {
  // kNotified -> kEmpty consumes a token sent before; kEmpty -> kParked announces the sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    futex_wait(state_, kParked, nullptr);
    int32_t notified = kNotified;
    if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return;
  }
}

bool ThreadParker::park_timeout(std::chrono::nanoseconds timeout) {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
      futex_wait(state_, kParked, &ts);
    }
    // Either way the state leaves kParked here: a token that came is consumed.
    if (state_.load(std::memory_order_relaxed) == kNotified || left <= left.zero()) {
      return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
    }
  }
}

void ThreadParker::unpark() {
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

}  // namespace orblib
