// A change counter that wakes its listeners: every `notify` advances the cycle and wakes
// every waiting listener; each listener learns of every change at least once (changes
// made between two `changed` calls resolve the next call at once, several as one).
//
//   CycleNotifier apps;
//   auto l = apps.listen();                  // none once closed
//   for (;;) {
//     auto changed = l->changed();
//     if (!co_await changed) break;          // false once the owner closed it
//     reload();
//   }
//
// A listener and its `changed` futures share one record (the notifier and the last cycle
// seen), so a future stays valid when its listener is moved or dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "orblib/sync/hybrid_spin_lock.h"
#include "orblib/sync/waiter_list.h"
#include "orblib/task/poll.h"

namespace orblib {

class CycleListener;

namespace detail {
struct CycleInner {
  HybridSpinLock lock;
  WaiterList waiters;  // guarded by `lock`
  // Written under `lock`, read without it as a shortcut.
  std::atomic<uint64_t> cycle{0};
  std::atomic<bool> closed{false};

  void notify();
};

struct CycleListenerState {
  CycleListenerState(std::shared_ptr<CycleInner> in, uint64_t seen)
      : inner(std::move(in)), last_seen(seen) {}
  std::shared_ptr<CycleInner> inner;
  std::atomic<uint64_t> last_seen;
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
  // Listeners waiting in a `changed` future; for tests.
  size_t waiter_count() const;

 private:
  std::shared_ptr<detail::CycleInner> inner_;
};

class CycleListener {
  using State = detail::CycleListenerState;

 public:
  // The future of `changed`: true on a change while open, false once closed.
  class [[nodiscard]] ChangedFuture {
   public:
    explicit ChangedFuture(std::shared_ptr<State> s) : st_(std::move(s)) {}
    ChangedFuture(ChangedFuture&& o) noexcept;
    ChangedFuture& operator=(ChangedFuture&&) = delete;
    ~ChangedFuture() { unregister(); }
    Poll<bool> poll(Context& cx);

   private:
    void unregister();
    std::shared_ptr<State> st_;
    bool registered_ = false;  // the node may be linked (only this future sets it)
    bool done_ = false;
    WaitNode node_;  // guarded by the notifier's lock
  };

  CycleListener(CycleListener&&) noexcept = default;
  CycleListener& operator=(CycleListener&&) noexcept = default;

  ChangedFuture changed() { return ChangedFuture(state_); }
  uint64_t last_seen() const { return state_->last_seen.load(std::memory_order_acquire); }

 private:
  friend class CycleNotifier;
  explicit CycleListener(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orblib
