// A waker for tests that poll leaf futures by hand: counts its wake-ups.
#pragma once

#include <atomic>

#include "orblib/task/poll.h"

namespace orblib::test_support {

class CountingWaker final : public WakeTarget {
 public:
  void wake_by_ref() noexcept override { wakes_.fetch_add(1, std::memory_order_relaxed); }
  void retain() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override { refs_.fetch_sub(1, std::memory_order_relaxed); }

  int wakes() const { return wakes_.load(std::memory_order_relaxed); }
  // References held by clones (the test's own handle included).
  int refs() const { return refs_.load(std::memory_order_relaxed); }
  Waker waker() {
    retain();
    return Waker::adopt(this);
  }

 private:
  std::atomic<int> wakes_{0};
  std::atomic<int> refs_{0};
};

// A waker and its context in one place.
struct TestCx {
  CountingWaker target;
  Waker waker = target.waker();
  Context cx{waker};
};

}  // namespace orblib::test_support
