#include "orblib/sync/que_notifier.h"

#include <optional>
#include <utility>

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
  return QueWaiter(*this);
}

bool QueNotifier::wake_next(State& s) {
  WaitNode* n = s.queue.pop_front();
  if (n == nullptr) return false;
  n->notified = true;
  // Waking only schedules the task, so it is done under the lock.
  if (n->waker) std::move(*std::exchange(n->waker, std::nullopt)).wake();
  return true;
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
  return inner_->state.lock()->live;
}

size_t QueNotifier::queued_ids() const {
  return inner_->state.lock()->queue.size();
}

void QueNotifier::debug_fmt(std::string& out) const {
  DebugStruct(out, "QueNotifier").opaque_field("inner").finish();
}

// ---- QueWaiter ------------------------------------------------------------------------

QueWaiter::QueWaiter(QueNotifier& q) : inner_(q.inner_) {
  inner_->refs.fetch_add(1, std::memory_order_relaxed);
  auto g = inner_->state.lock();
  g->queue.push_back(node_);
  ++g->live;
}

QueWaiter::QueWaiter(QueWaiter&& o) noexcept
    : inner_(std::exchange(o.inner_, nullptr)), finished_(o.finished_) {
  if (!inner_) return;
  auto g = inner_->state.lock();
  g->queue.move_node(o.node_, node_);
}

Poll<void> QueWaiter::poll(Context& cx) {
  ORB_ASSERT(inner_ && !finished_, "QueWaiter polled after it completed");
  std::optional<Waker> dropped;
  auto g = inner_->state.lock();
  if (node_.notified) {
    dropped = std::move(node_.waker);
    node_.waker.reset();
    node_.notified = false;
    finished_ = true;
    --g->live;
    return kReady;
  }
  if (!node_.linked) ORB_FATAL("Unwaked item should always exist");
  store_waker(node_.waker, cx.waker());
  return kPending;
}

bool QueWaiter::leave() {
  if (!inner_ || finished_) return false;
  finished_ = true;
  std::optional<Waker> dropped;
  auto g = inner_->state.lock();
  const bool notified = std::exchange(node_.notified, false);
  g->queue.remove(node_);
  dropped = std::move(node_.waker);
  node_.waker.reset();
  --g->live;
  return notified;
}

QueWaiter::~QueWaiter() {
  if (!inner_) return;
  if (!finished_) {
    std::optional<Waker> dropped;
    auto g = inner_->state.lock();
    g->queue.remove(node_);
    dropped = std::move(node_.waker);
    node_.waker.reset();
    --g->live;
    // A notification no poll consumed goes to the next waiter.
    if (node_.notified) QueNotifier::wake_next(*g);
  }
  QueNotifier::release(inner_);
}

}  // namespace orblib
