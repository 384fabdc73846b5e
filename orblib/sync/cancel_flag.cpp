#include "orblib/sync/cancel_flag.h"

#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {

std::pair<CancelFlag, CancelFlag> cancel_flag_pair() {
  CancelFlag owner;
  owner.owner_ = true;
  CancelFlag job(owner);
  return {std::move(owner), std::move(job)};
}

void CancelFlag::cancel() {
  detail::CancelInner& in = *inner_;
  in.cancelled.store(true, std::memory_order_seq_cst);
  in.cancelled.notify_all();
  std::vector<Waker> woken = in.listeners.lock()->take_all();
  for (auto& w : woken) std::move(w).wake();
}

std::optional<CancelListener> CancelFlag::listen() const {
  CancelListener l(inner_);
  inner_->listeners.lock()->push_back(l.node_);
  // Registered first, read second; the cancel stores first and takes the list lock second.
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return std::nullopt;
  return l;
}

void CancelFlag::wait_blocking() const {
  while (!inner_->cancelled.load(std::memory_order_seq_cst))
    inner_->cancelled.wait(false, std::memory_order_seq_cst);
}

CancelListener::CancelListener(CancelListener&& o) noexcept : inner_(std::move(o.inner_)) {
  if (inner_) inner_->listeners.lock()->move_node(o.node_, node_);
}

Poll<void> CancelListener::poll(Context& cx) {
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return kReady;
  std::optional<Waker> fresh = cx.waker();
  auto g = inner_->listeners.lock();
  // Checked again under the lock: a cancel that stored the flag after the read above takes
  // this lock after the waker is stored, or is seen here.
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return kReady;
  // A listener leaves the list only through a cancel, which the check above saw.
  if (!node_.linked) ORB_FATAL("cancel listener lost its entry");
  if (!node_.waker || !node_.waker->will_wake(*fresh)) std::swap(node_.waker, fresh);
  return kPending;
}

CancelListener::~CancelListener() {
  if (!inner_) return;
  std::optional<Waker> dropped;
  auto g = inner_->listeners.lock();
  g->remove(node_);
  dropped = std::move(node_.waker);
  node_.waker.reset();
}

}  // namespace orblib
