#include "orblib/task/block_on.h"

namespace orblib::detail {

ThreadParker* ThreadParker::create() {
  return new ThreadParker();
}

void ThreadParker::wake_by_ref() noexcept {
  notified_.store(1, std::memory_order_release);
  notified_.notify_one();
}

void ThreadParker::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ThreadParker::park() {
  // A wake between two parks is kept in the flag, so none is lost.
  while (notified_.exchange(0, std::memory_order_acquire) == 0)
    notified_.wait(0, std::memory_order_acquire);
}

}  // namespace orblib::detail
