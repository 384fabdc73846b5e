#include "orblib/sync/cycle_notifier.h"

#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {
namespace detail {

void CycleInner::notify() {
  lock.lock();
  cycle.fetch_add(1, std::memory_order_acq_rel);
  std::vector<Waker> woken = waiters.take_all();
  lock.unlock();
  // Woken after the lock is released so that a woken task never spins on it.
  for (auto& w : woken) std::move(w).wake();
}

}  // namespace detail

void CycleNotifier::close() {
  if (!inner_) return;
  if (inner_->closed.exchange(true, std::memory_order_acq_rel)) return;
  inner_->notify();
}

std::optional<CycleListener> CycleNotifier::listen() const {
  if (inner_->closed.load(std::memory_order_acquire)) return std::nullopt;
  return CycleListener(std::make_shared<detail::CycleListenerState>(
      inner_, inner_->cycle.load(std::memory_order_acquire)));
}

size_t CycleNotifier::waiter_count() const {
  inner_->lock.lock();
  const size_t n = inner_->waiters.size();
  inner_->lock.unlock();
  return n;
}

CycleListener::ChangedFuture::ChangedFuture(ChangedFuture&& o) noexcept
    : st_(o.st_), registered_(std::exchange(o.registered_, false)), done_(o.done_) {
  if (!registered_) return;
  auto& in = *st_->inner;
  in.lock.lock();
  in.waiters.move_node(o.node_, node_);
  in.lock.unlock();
}

Poll<bool> CycleListener::ChangedFuture::poll(Context& cx) {
  ORB_ASSERT(!done_, "CycleListener::changed polled after it completed");
  auto& in = *st_->inner;
  const uint64_t seen = st_->last_seen.load(std::memory_order_acquire);
  auto resolve = [&]() -> Poll<bool> {
    unregister();
    done_ = true;
    st_->last_seen.store(in.cycle.load(std::memory_order_acquire), std::memory_order_release);
    return !in.closed.load(std::memory_order_acquire);
  };
  if (in.cycle.load(std::memory_order_acquire) != seen) return resolve();
  if (in.closed.load(std::memory_order_acquire)) return resolve();
  // Cloned before the lock is taken; the clone or the waker it replaces goes after it.
  std::optional<Waker> fresh = cx.waker();
  in.lock.lock();
  if (in.cycle.load(std::memory_order_relaxed) != seen) {
    in.lock.unlock();
    return resolve();
  }
  if (!node_.linked) in.waiters.push_back(node_);
  if (!node_.waker || !node_.waker->will_wake(*fresh)) std::swap(node_.waker, fresh);
  registered_ = true;
  in.lock.unlock();
  return kPending;
}

void CycleListener::ChangedFuture::unregister() {
  if (!std::exchange(registered_, false)) return;
  auto& in = *st_->inner;
  std::optional<Waker> dropped;
  in.lock.lock();
  in.waiters.remove(node_);
  dropped = std::move(node_.waker);
  node_.waker.reset();
  in.lock.unlock();
}

}  // namespace orblib
