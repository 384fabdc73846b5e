#include "orblib/task/timer.h"

#include "orblib/task/runtime.h"

namespace orblib::task {

void Sleep::cancel() {
  auto entry = std::move(entry_);
  entry_.reset();
  if (!entry) return;
  std::optional<Waker> dropped;
  {
    auto g = entry->state.lock();
    dropped = std::move(g->waker);
    g->waker.reset();
  }
  global_runtime().reactor().cancel_timer(*entry);
}

Sleep& Sleep::operator=(Sleep&& o) noexcept {
  if (this != &o) {
    cancel();
    deadline_ = o.deadline_;
    entry_ = std::move(o.entry_);
  }
  return *this;
}

Poll<void> Sleep::poll(Context& cx) {
  if (!entry_) {
    if (Clock::now() >= deadline_) return kReady;
    entry_ = std::make_shared<TimerEntry>();
    entry_->state.lock()->waker = cx.waker();
    global_runtime().reactor().add_timer(deadline_, entry_);
    return kPending;
  }
  auto g = entry_->state.lock();
  if (g->fired) return kReady;
  store_waker(g->waker, cx.waker());
  return kPending;
}

}  // namespace orblib::task
