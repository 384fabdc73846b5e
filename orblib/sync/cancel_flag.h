// The cancelled flag shared by a job and its owner. The job reads it at its checkpoints,
// or awaits a listener beside its work; the owner cancels explicitly or by dropping its
// handle, so a job also learns that its owner is gone.
//
//   auto [owner, job] = cancel_flag_pair();
//   task::spawn(scan(std::move(job)));     // scan: if (flag.is_cancelled()) co_return;
//   owner.cancel();                         // or let `owner` go
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "orblib/sync/tiny_lock.h"
#include "orblib/sync/waiter_list.h"
#include "orblib/task/poll.h"

namespace orblib {

namespace detail {
struct CancelInner {
  std::atomic<bool> cancelled{false};
  // The wake-all event: every registered listener; a listener's waker is stored by its
  // first pending poll.
  TinyLockRaw<WaiterList> listeners;
};
}  // namespace detail

// A leaf future resolving once the flag has been cancelled.
class [[nodiscard]] CancelListener {
 public:
  CancelListener(CancelListener&& o) noexcept;
  CancelListener& operator=(CancelListener&&) = delete;
  ~CancelListener();
  Poll<void> poll(Context& cx);

 private:
  friend class CancelFlag;
  explicit CancelListener(std::shared_ptr<detail::CancelInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::CancelInner> inner_;
  WaitNode node_;  // guarded by the listener lock
};

class CancelFlag {
 public:
  // A fresh flag, not cancelled; this handle does not cancel when dropped.
  CancelFlag() : inner_(std::make_shared<detail::CancelInner>()) {}
  // Another job-side handle of the same flag.
  CancelFlag(const CancelFlag& o) : inner_(o.inner_) {}
  CancelFlag& operator=(const CancelFlag& o) {
    CancelFlag copy(o);
    swap(copy);
    return *this;
  }
  CancelFlag(CancelFlag&& o) noexcept
      : inner_(std::move(o.inner_)), owner_(std::exchange(o.owner_, false)) {}
  CancelFlag& operator=(CancelFlag&& o) noexcept {
    CancelFlag moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~CancelFlag() {
    if (owner_ && inner_) cancel();
  }

  // Sets the flag and wakes every listener, tasks and blocked threads alike.
  void cancel();
  bool is_cancelled() const { return inner_->cancelled.load(std::memory_order_seq_cst); }
  // A listener, or none when the flag is already cancelled. A cancel is never missed:
  // either this sees the flag, or the cancel wakes the listener.
  std::optional<CancelListener> listen() const;
  // Blocks the calling thread until the flag is cancelled.
  void wait_blocking() const;
  bool is_owner() const { return owner_; }

 private:
  friend std::pair<CancelFlag, CancelFlag> cancel_flag_pair();
  void swap(CancelFlag& o) noexcept {
    std::swap(inner_, o.inner_);
    std::swap(owner_, o.owner_);
  }
  std::shared_ptr<detail::CancelInner> inner_;
  bool owner_ = false;
};

// One flag, two handles: {owner's (cancels when dropped), job's}.
std::pair<CancelFlag, CancelFlag> cancel_flag_pair();

}  // namespace orblib
