// Drives a future to its end on the calling thread (the main thread, tests), parking the
// thread while the future waits. Spawned tasks keep running on the runtime meanwhile.
// Calling it from a runtime worker ends the program: the worker would stop serving its
// other tasks, and the future it waits for may need exactly that worker.
//
//   int v = block_on(compute());
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "orblib/common/fatal.h"
#include "orblib/sync/thread_parker.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"
#include "orblib/task/runtime.h"

namespace orblib {

namespace detail {

// The waker of a thread parked in block_on; wakers that outlive the call keep it alive
// through the count.
class BlockOnWaker final : public WakeTarget {
 public:
  static BlockOnWaker* create() { return new BlockOnWaker(); }
  void wake_by_ref() noexcept override { parker_.unpark(); }
  void retain() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Waits until woken (returns at once when a wake came since the last wait). A wake from
  // a worker usually follows within a few microseconds; a short spin and a few yields
  // catch it without the futex sleep and wake-up, which cost more than the wait itself.
  void park() {
    for (int i = 0; i < kSpins; ++i) {
      if (parker_.try_take()) return;
      tiny_lock_detail::cpu_relax();
    }
    for (int i = 0; i < kYields; ++i) {
      if (parker_.try_take()) return;
      sched_yield();
    }
    parker_.park();
  }

 private:
  static constexpr int kSpins = 12;
  static constexpr int kYields = 4;
  BlockOnWaker() = default;
  std::atomic<uint32_t> refs_{1};
  ThreadParker parker_;
};

}  // namespace detail

template <Pollable L>
PollOutputT<L> block_on_leaf(L& leaf) {
  ORB_ASSERT(!task::on_runtime_worker(), "block_on called on a runtime worker thread");
  auto* parker = detail::BlockOnWaker::create();
  Waker waker = Waker::adopt(parker);
  Context cx(waker);
  for (;;) {
    auto p = leaf.poll(cx);
    if (p.is_ready()) return p.take();
    parker->park();
  }
}

template <class T>
T block_on(Future<T> f) {
  FutureDriver<T> d(std::move(f));
  return block_on_leaf(d);
}

}  // namespace orblib
