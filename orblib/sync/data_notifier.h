// A one-shot value that tasks await: the first `notify` stores it and wakes every waiter;
// later values are dropped. A wait that starts after the value is set resolves at once.
//
//   DataNotifier<Answer> answer;
//   auto wait = answer.wait();
//   Answer a = co_await wait;              // elsewhere: answer.notify(Answer{...});
//
// `wait` resolves to a reference to the stored value, valid while any handle of the
// notifier lives (the wait future holds one until it is destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orblib/common/debug_text.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/sync/waiter_list.h"
#include "orblib/task/poll.h"

namespace orblib {

template <class T = void>
class DataNotifier {
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
  struct State {
    WaiterList waiters;
    std::optional<Stored> value;
  };
  struct Inner {
    std::atomic<uint64_t> refs{1};
    std::atomic<bool> set{false};  // the value is there (read without the lock)
    TinyLockWord<State> state;
  };

 public:
  using Ref = std::conditional_t<std::is_void_v<T>, void, const Stored&>;

  // The future of `wait`.
  class [[nodiscard]] WaitFuture {
   public:
    explicit WaitFuture(const DataNotifier& n) : owner_(n) {}
    WaitFuture(WaitFuture&& o) noexcept
        : owner_(o.owner_), registered_(std::exchange(o.registered_, false)) {
      if (!registered_) return;
      auto g = owner_.inner_->state.lock();
      g->waiters.move_node(o.node_, node_);
    }
    WaitFuture& operator=(WaitFuture&&) = delete;
    ~WaitFuture() { unregister(); }

    Poll<Ref> poll(Context& cx) {
      Inner* in = owner_.inner_;
      if (in->set.load(std::memory_order_acquire)) {
        unregister();
        return ready();
      }
      auto g = in->state.lock();
      if (g->value) return ready();
      if (!node_.linked) g->waiters.push_back(node_);
      store_waker(node_.waker, cx.waker());
      registered_ = true;
      return kPending;
    }

   private:
    Poll<Ref> ready() {
      if constexpr (std::is_void_v<T>) {
        return kReady;
      } else {
        return Poll<Ref>(*owner_.inner_->state.get_mut_unlocked().value);
      }
    }
    void unregister() {
      if (!std::exchange(registered_, false)) return;
      std::optional<Waker> dropped;
      auto g = owner_.inner_->state.lock();
      g->waiters.remove(node_);
      dropped = std::move(node_.waker);
      node_.waker.reset();
    }
    DataNotifier owner_;
    bool registered_ = false;  // the node may be linked (only this future sets it)
    WaitNode node_;            // guarded by the notifier's lock
  };

  DataNotifier() : inner_(new Inner) {}
  DataNotifier(const DataNotifier& o) noexcept : inner_(o.inner_) {
    inner_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  DataNotifier& operator=(const DataNotifier& o) noexcept {
    DataNotifier copy(o);
    std::swap(inner_, copy.inner_);
    return *this;
  }
  ~DataNotifier() {
    if (inner_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete inner_;
  }

  // Stores the value unless one is already there, then wakes every waiter in list order.
  // Returns whether this call stored it.
  template <class... Args>
  bool notify(Args&&... args) {
    std::vector<Waker> woken;
    {
      auto g = inner_->state.lock();
      if (g->value) return false;
      g->value.emplace(std::forward<Args>(args)...);
      inner_->set.store(true, std::memory_order_release);
      woken = g->waiters.take_all();
    }
    for (auto& w : woken) std::move(w).wake();
    return true;
  }

  WaitFuture wait() const { return WaitFuture(*this); }
  bool is_set() const { return inner_->set.load(std::memory_order_acquire); }

  // The notifier's spin lock, for synchronous readers: the guard's `value()` is the stored
  // value, or null while unset.
  class Guard {
   public:
    const Stored* value() const { return g_->value ? &*g_->value : nullptr; }

   private:
    friend class DataNotifier;
    explicit Guard(typename TinyLockWord<State>::Guard g) : g_(std::move(g)) {}
    typename TinyLockWord<State>::Guard g_;
  };
  Guard lock() const { return Guard(inner_->state.lock()); }

  void debug_fmt(std::string& out) const {
    DebugStruct(out, "DataNotifier").opaque_field("data").finish();
  }
  size_t waiter_count() const { return inner_->state.lock()->waiters.size(); }

 private:
  Inner* inner_;
};

}  // namespace orblib
