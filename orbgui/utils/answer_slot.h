// The one-shot answer of a main-thread call: the main thread answers through the sender,
// the caller waits on the receiver, as a task (`co_await`) or as a plain thread (`wait`).
// A sender dropped without answering closes the slot, so a call whose work never ran (the
// event loop has gone, the event was dropped) reports a failure instead of hanging.
//
//   auto [tx, rx] = make_answer_slot<bool>();
//   post_somewhere([tx = std::move(tx)]() mutable { tx.answer(true); });
//   std::optional<bool> got = co_await rx;   // nullopt: nobody answered
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "orblib/sync/tiny_lock.h"
#include "orblib/task/poll.h"

namespace orbgui {

namespace answer_detail {

template <class T>
struct Slot {
  struct State {
    std::optional<T> value;
    bool closed = false;  // answered, or the sender is gone
    std::optional<orblib::Waker> waker;
  };
  orblib::TinyLockRaw<State> state;
  // 1 once closed; plain threads wait on it.
  std::atomic<uint32_t> done{0};

  void close(std::optional<T> v) {
    std::optional<orblib::Waker> w;
    {
      auto g = state.lock();
      if (g->closed) return;
      g->value = std::move(v);
      g->closed = true;
      w = std::move(g->waker);
      g->waker.reset();
    }
    done.store(1, std::memory_order_release);
    done.notify_all();
    if (w) std::move(*w).wake();
  }
};

}  // namespace answer_detail

// The main-thread side. Answers once; dropping it unanswered closes the slot.
template <class T>
class AnswerSender {
 public:
  AnswerSender() = default;
  explicit AnswerSender(std::shared_ptr<answer_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& o) noexcept {
    if (this != &o) {
      drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~AnswerSender() { drop(); }

  void answer(T value) {
    if (auto s = std::exchange(slot_, nullptr)) s->close(std::move(value));
  }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void drop() {
    if (auto s = std::exchange(slot_, nullptr)) s->close(std::nullopt);
  }
  std::shared_ptr<answer_detail::Slot<T>> slot_;
};

// The caller's side: a leaf future resolving to the answer, or nullopt when the slot closed
// without one.
template <class T>
class [[nodiscard]] AnswerReceiver {
 public:
  AnswerReceiver() = default;
  explicit AnswerReceiver(std::shared_ptr<answer_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) noexcept = default;
  ~AnswerReceiver() {
    if (!slot_) return;
    std::optional<orblib::Waker> dropped;
    auto g = slot_->state.lock();
    dropped = std::exchange(g->waker, std::nullopt);
    g.unlock();
  }

  orblib::Poll<std::optional<T>> poll(orblib::Context& cx) {
    std::optional<orblib::Waker> dropped;
    auto g = slot_->state.lock();
    if (g->closed) return take(*g);
    if (g->waker && !g->waker->will_wake(cx.waker())) dropped = std::move(g->waker);
    orblib::store_waker(g->waker, cx.waker());
    return orblib::kPending;
  }

  // Blocks the calling thread until the slot closes. Not for runtime workers or the main
  // thread that is to answer.
  std::optional<T> wait() {
    while (slot_->done.load(std::memory_order_acquire) == 0) slot_->done.wait(0);
    auto g = slot_->state.lock();
    return take(*g);
  }

  bool is_closed() const { return slot_->done.load(std::memory_order_acquire) != 0; }

 private:
  static std::optional<T> take(typename answer_detail::Slot<T>::State& s) {
    return std::exchange(s.value, std::nullopt);
  }
  std::shared_ptr<answer_detail::Slot<T>> slot_;
};

template <class T>
std::pair<AnswerSender<T>, AnswerReceiver<T>> make_answer_slot() {
  auto slot = std::make_shared<answer_detail::Slot<T>>();
  return {AnswerSender<T>(slot), AnswerReceiver<T>(slot)};
}

}  // namespace orbgui
