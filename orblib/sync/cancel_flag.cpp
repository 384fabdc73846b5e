#include "orblib/sync/cancel_flag.h"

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
  std::vector<Waker> woken;
  {
    auto g = in.listeners.lock();
    for (auto& [id, w] : g->entries)
      if (w) woken.push_back(std::move(*std::exchange(w, std::nullopt)));
  }
  for (auto& w : woken) std::move(w).wake();
}

std::optional<CancelListener> CancelFlag::listen() const {
  uint64_t id;
  {
    auto g = inner_->listeners.lock();
    id = ++g->next_id;
    g->entries.emplace_back(id, std::nullopt);
  }
  CancelListener l(inner_, id);
  // Registered first, read second; the cancel stores first and takes the list lock second.
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return std::nullopt;
  return l;
}

void CancelFlag::wait_blocking() const {
  while (!inner_->cancelled.load(std::memory_order_seq_cst))
    inner_->cancelled.wait(false, std::memory_order_seq_cst);
}

Poll<void> CancelListener::poll(Context& cx) {
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return kReady;
  auto g = inner_->listeners.lock();
  // Checked again under the lock: a cancel that stored the flag after the read above takes
  // this lock after the waker is stored, or is seen here.
  if (inner_->cancelled.load(std::memory_order_seq_cst)) return kReady;
  for (auto& [id, w] : g->entries) {
    if (id != id_) continue;
    store_waker(w, cx.waker());
    return kPending;
  }
  // The entry is always there while the listener lives.
  ORB_FATAL("cancel listener lost its entry");
}

CancelListener::~CancelListener() {
  if (!inner_) return;
  std::optional<Waker> dropped;
  auto g = inner_->listeners.lock();
  auto& es = g->entries;
  for (size_t i = 0; i < es.size(); ++i) {
    if (es[i].first != id_) continue;
    dropped = std::move(es[i].second);
    std::swap(es[i], es.back());
    es.pop_back();
    break;
  }
}

}  // namespace orblib
