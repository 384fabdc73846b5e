// A change counter that wakes its listeners: every `notify` advances the cycle and wakes
// every waiting listener; each listener learns of every change at least once (changes
// made between two `changed` calls resolve the next call at once, several as one).
//
//   CycleNotifier apps;
//   auto l = apps.listen();                  // none once closed
//   while (co_await l->changed()) reload();  // false once the owner closed it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orblib/sync/hybrid_spin_lock.h"
#include "orblib/sync/mrc.h"
#include "orblib/task/poll.h"

namespace orblib {

class CycleListener;

namespace detail {
struct CycleInner {
  HybridSpinLock lock;
  // Guarded by `lock`:
  std::vector<std::pair<uint64_t, Waker>> waiters;
  uint64_t next_id = 0;
  // Written under `lock`, read without it as a shortcut.
  std::atomic<uint64_t> cycle{0};
  std::atomic<bool> closed{false};

  void notify();
  void remove(uint64_t id);
};
}  // namespace detail

// The owner's handle. Dropping it closes the notifier.
class CycleNotifier {
 public:
  CycleNotifier() : inner_(std::make_shared<detail::CycleInner>()) {}
  CycleNotifier(CycleNotifier&&) noexcept = default;
  CycleNotifier& operator=(CycleNotifier&& o) noexcept {
    if (this != &o) {
      close();
      inner_ = std::move(o.inner_);
    }
    return *this;
  }
  ~CycleNotifier() { close(); }

  void notify() { inner_->notify(); }
  // Marks it closed and wakes every listener so it can see the closure; once only.
  void close();
  std::optional<CycleListener> listen() const;
  uint64_t cycle() const { return inner_->cycle.load(std::memory_order_acquire); }
  bool is_closed() const { return inner_->closed.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::CycleInner> inner_;
};

class CycleListener {
 public:
  // The future of `changed`: true on a change while open, false once closed.
  class [[nodiscard]] ChangedFuture {
   public:
    explicit ChangedFuture(CycleListener* l) : listener_(l) {}
    ChangedFuture(ChangedFuture&& o) noexcept
        : listener_(o.listener_),
          registered_(std::exchange(o.registered_, false)),
          id_(o.id_),
          done_(o.done_) {}
    ChangedFuture& operator=(ChangedFuture&&) = delete;
    ~ChangedFuture() { unregister(); }
    Poll<bool> poll(Context& cx);

   private:
    void unregister();
    CycleListener* listener_;
    bool registered_ = false;
    uint64_t id_ = 0;
    bool done_ = false;
  };

  CycleListener(CycleListener&&) noexcept = default;
  CycleListener& operator=(CycleListener&&) noexcept = default;

  // The listener must outlive the future.
  ChangedFuture changed() { return ChangedFuture(this); }
  uint64_t last_seen() const { return last_seen_; }

 private:
  friend class CycleNotifier;
  CycleListener(Mrc<std::shared_ptr<detail::CycleInner>> h, uint64_t seen)
      : handle_(std::move(h)), last_seen_(seen) {}
  detail::CycleInner& inner() const { return *handle_.get(); }

  Mrc<std::shared_ptr<detail::CycleInner>> handle_;
  uint64_t last_seen_;
};

}  // namespace orblib
