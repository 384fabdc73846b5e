#include "orblib/sync/que_notifier.h"

#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {

QueNotifier::QueNotifier() : inner_(new Inner) {}

QueNotifier::QueNotifier(const QueNotifier& o) noexcept : inner_(o.inner_) {
  inner_->refs.fetch_add(1, std::memory_order_relaxed);
}

QueNotifier& QueNotifier::operator=(const QueNotifier& o) noexcept {
  if (inner_ != o.inner_) {
    o.inner_->refs.fetch_add(1, std::memory_order_relaxed);
    release(std::exchange(inner_, o.inner_));
  }
  return *this;
}

QueNotifier::~QueNotifier() {
  release(inner_);
}

void QueNotifier::release(Inner* inner) {
  if (inner->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete inner;
}

QueWaiter QueNotifier::register_waiter() {
  inner_->refs.fetch_add(1, std::memory_order_relaxed);
  uint64_t id;
  {
    auto g = inner_->state.lock();
    id = g->next_id++;
    g->fifo.push_back(id);
    g->map.emplace(id, Entry{});
  }
  return QueWaiter(inner_, id);
}

bool QueNotifier::wake_next(State& s) {
  while (!s.fifo.empty()) {
    const uint64_t id = s.fifo.front();
    s.fifo.pop_front();
    auto it = s.map.find(id);
    if (it == s.map.end()) continue;  // that waiter has left
    it->second.notified = true;
    // Waking only schedules the task, so it is done under the lock.
    if (it->second.waker) {
      Waker w = std::move(*it->second.waker);
      it->second.waker.reset();
      std::move(w).wake();
    }
    return true;
  }
  return false;
}

bool QueNotifier::notify_one() {
  auto g = inner_->state.lock();
  return wake_next(*g);
}

size_t QueNotifier::notify_all() {
  auto g = inner_->state.lock();
  size_t n = 0;
  while (wake_next(*g)) ++n;
  return n;
}

size_t QueNotifier::waiter_count() const {
  return inner_->state.lock()->map.size();
}

size_t QueNotifier::queued_ids() const {
  return inner_->state.lock()->fifo.size();
}

void QueNotifier::debug_fmt(std::string& out) const {
  DebugStruct(out, "QueNotifier").opaque_field("inner").finish();
}

// ---- QueWaiter ------------------------------------------------------------------------

QueWaiter::QueWaiter(QueWaiter&& o) noexcept
    : inner_(std::exchange(o.inner_, nullptr)), id_(o.id_), finished_(o.finished_) {}

Poll<void> QueWaiter::poll(Context& cx) {
  ORB_ASSERT(inner_ && !finished_, "QueWaiter polled after it completed");
  std::optional<Waker> dropped;
  auto g = inner_->state.lock();
  auto it = g->map.find(id_);
  if (it == g->map.end()) ORB_FATAL("Unwaked item should always exist");
  if (it->second.notified) {
    dropped = std::move(it->second.waker);
    g->map.erase(it);
    finished_ = true;
    return kReady;
  }
  store_waker(it->second.waker, cx.waker());
  return kPending;
}

bool QueWaiter::leave() {
  if (!inner_ || finished_) return false;
  finished_ = true;
  std::optional<Waker> dropped;
  auto g = inner_->state.lock();
  auto it = g->map.find(id_);
  if (it == g->map.end()) return false;
  const bool notified = it->second.notified;
  dropped = std::move(it->second.waker);
  g->map.erase(it);
  return notified;
}

QueWaiter::~QueWaiter() {
  if (!inner_) return;
  if (!finished_) {
    std::optional<Waker> dropped;
    auto g = inner_->state.lock();
    auto it = g->map.find(id_);
    if (it != g->map.end()) {
      const bool notified = it->second.notified;
      dropped = std::move(it->second.waker);
      g->map.erase(it);
      if (notified) QueNotifier::wake_next(*g);
    }
  }
  QueNotifier::release(inner_);
}

}  // namespace orblib
