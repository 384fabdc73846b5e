// A slot in which another thread drops a value for a waiting task.
//
//   WakerSlot<int> slot;
//   std::thread([slot]() mutable { slot.set(7); }).detach();
//   int v = co_await slot;
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orblib {

template <class T>
class WakerSlot {
  struct State {
    std::optional<T> value;
    std::optional<Waker> waker;
  };

 public:
  WakerSlot() : inner_(std::make_shared<TinyLockRaw<State>>()) {}

  // Takes the value out, or stores the task's waker and stays pending.
  Poll<T> poll(Context& cx) {
    std::optional<Waker> dropped;
    auto g = inner_->lock();
    if (g->value) {
      T v = std::move(*g->value);
      g->value.reset();
      return v;
    }
    if (g->waker && !g->waker->will_wake(cx.waker())) dropped = std::move(g->waker);
    store_waker(g->waker, cx.waker());
    return kPending;
  }

  // Stores the value (replacing one not yet taken) and wakes the waiting task.
  void set(T value) {
    std::optional<Waker> w;
    {
      auto g = inner_->lock();
      g->value.emplace(std::move(value));
      w = std::move(g->waker);
      g->waker.reset();
    }
    if (w) std::move(*w).wake();
  }

 private:
  std::shared_ptr<TinyLockRaw<State>> inner_;
};

}  // namespace orblib
