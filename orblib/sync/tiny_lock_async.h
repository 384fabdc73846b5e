// Taking a tiny lock from a task without blocking its thread: while the lock is held the
// task yields to the runtime (`task::yield_now`) between tries. It registers nothing: the
// runtime polls it again, not the unlock.
//
//   TinyLockRaw<Stats> stats;
//   auto take = lock_async(stats);
//   auto g = co_await take;
#pragma once

#include <cstdint>

#include "orblib/common/fatal.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orblib {

template <class Cell, class T>
class [[nodiscard]] TinyLockAsync {
 public:
  using Guard = typename BasicTinyLock<Cell, T>::Guard;
  explicit TinyLockAsync(BasicTinyLock<Cell, T>& l) : lock_(&l) {}

  Poll<Guard> poll(Context& cx) {
    ORB_ASSERT(state_ != State::Done, "TinyLock::lock_async polled after it completed");
    for (;;) {
      if (state_ == State::Yielding) {
        if (yield_.poll(cx).is_pending()) return kPending;
        state_ = State::Start;
      }
      if (auto g = lock_->try_lock()) {
        state_ = State::Done;
        return std::move(*g);
      }
      yield_ = YieldNow{};
      state_ = State::Yielding;
    }
  }

 private:
  enum class State : uint8_t { Start, Yielding, Done };
  BasicTinyLock<Cell, T>* lock_;
  YieldNow yield_;
  State state_ = State::Start;
};

template <class Cell, class T>
TinyLockAsync<Cell, T> lock_async(BasicTinyLock<Cell, T>& lock) {
  return TinyLockAsync<Cell, T>(lock);
}

}  // namespace orblib
