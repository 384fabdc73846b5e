// Drives a future to its end on the calling thread (the main thread, tests), parking the
// thread while the future waits. Spawned tasks keep running on the runtime meanwhile.
// Never call it from a runtime worker: the worker would stop serving its other tasks.
//
//   int v = block_on(compute());
#pragma once

#include <atomic>
#include <type_traits>

#include "orblib/task/future.h"
#include "orblib/task/poll.h"

namespace orblib {

namespace detail {

// Wakes a thread parked in block_on; wakers that outlive the call keep it alive through
// the count.
class ThreadParker final : public WakeTarget {
 public:
  void wake_by_ref() noexcept override;
  void retain() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override;
  // Parks until woken (returns at once when a wake came since the last park).
  void park();
  static ThreadParker* create();

 private:
  ThreadParker() = default;
  std::atomic<uint32_t> refs_{1};
  std::atomic<uint32_t> notified_{0};
};

}  // namespace detail

template <Pollable L>
PollOutputT<L> block_on_leaf(L& leaf) {
  auto* parker = detail::ThreadParker::create();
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
