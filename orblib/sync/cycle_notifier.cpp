#include "orblib/sync/cycle_notifier.h"

namespace orblib {
namespace detail {

void CycleInner::notify() {
  std::vector<std::pair<uint64_t, Waker>> woken;
  lock.lock();
  cycle.fetch_add(1, std::memory_order_acq_rel);
  woken.swap(waiters);
  lock.unlock();
  // Woken after the lock is released so that a woken task never spins on it.
  for (auto& [id, w] : woken) std::move(w).wake();
}

void CycleInner::remove(uint64_t id) {
  std::optional<Waker> dropped;
  lock.lock();
  for (size_t i = 0; i < waiters.size(); ++i) {
    if (waiters[i].first != id) continue;
    dropped = std::move(waiters[i].second);
    std::swap(waiters[i], waiters.back());
    waiters.pop_back();
    break;
  }
  lock.unlock();
}

}  // namespace detail

void CycleNotifier::close() {
  if (!inner_) return;
  if (inner_->closed.exchange(true, std::memory_order_acq_rel)) return;
  inner_->notify();
}

std::optional<CycleListener> CycleNotifier::listen() const {
  if (inner_->closed.load(std::memory_order_acquire)) return std::nullopt;
  return CycleListener(Mrc<std::shared_ptr<detail::CycleInner>>::create(inner_),
                       inner_->cycle.load(std::memory_order_acquire));
}

Poll<bool> CycleListener::ChangedFuture::poll(Context& cx) {
  ORB_ASSERT(!done_, "CycleListener::changed polled after it completed");
  auto& in = listener_->inner();
  auto resolve = [&]() -> Poll<bool> {
    unregister();
    done_ = true;
    listener_->last_seen_ = in.cycle.load(std::memory_order_acquire);
    return !in.closed.load(std::memory_order_acquire);
  };
  if (in.cycle.load(std::memory_order_acquire) != listener_->last_seen_) return resolve();
  if (in.closed.load(std::memory_order_acquire)) return resolve();
  Waker w = cx.waker();
  in.lock.lock();
  if (in.cycle.load(std::memory_order_relaxed) != listener_->last_seen_) {
    in.lock.unlock();
    return resolve();
  }
  if (registered_) {
    for (size_t i = 0; i < in.waiters.size(); ++i) {
      if (in.waiters[i].first != id_) continue;
      std::swap(in.waiters[i], in.waiters.back());
      in.waiters.pop_back();
      break;
    }
  }
  id_ = ++in.next_id;
  in.waiters.emplace_back(id_, std::move(w));
  registered_ = true;
  in.lock.unlock();
  return kPending;
}

void CycleListener::ChangedFuture::unregister() {
  if (!registered_) return;
  registered_ = false;
  auto& in = listener_->inner();
  // A notify that advanced the cycle has already taken every entry.
  if (in.cycle.load(std::memory_order_acquire) != listener_->last_seen_) return;
  in.remove(id_);
}

}  // namespace orblib
