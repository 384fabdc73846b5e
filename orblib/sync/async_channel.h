// A multi-producer, multi-consumer async channel with a bounded queue. Receivers wait on
// one `QueNotifier`, senders waiting for room on another. Items without data (`Unit`) are
// kept as a count, which makes it a counting signal channel.
//
//   auto [tx, rx] = async_channel<Unit>();
//   auto send = tx.send(Unit{});
//   auto sent = co_await send;                   // fails once no receiver is left
//   auto recv = rx.recv();
//   auto tick = co_await recv;                   // none once drained and no sender left
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orblib/common/fatal.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/sync/que_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/task/poll.h"

namespace orblib {

// A send with no receiver left.
struct ChannelClosed {
  std::string to_string() const { return "channel closed"; }
  friend bool operator==(ChannelClosed, ChannelClosed) = default;
};

namespace detail {

// The item queue: a deque, or only a count for items without data.
template <class T, bool kCount = std::is_empty_v<T>>
class ChannelQueue {
 public:
  size_t size() const { return items_.size(); }
  void push(T v) { items_.push_back(std::move(v)); }
  T pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::deque<T> items_;
};
template <class T>
class ChannelQueue<T, true> {
 public:
  size_t size() const { return count_; }
  void push(T) { ++count_; }
  T pop() {
    --count_;
    return T{};
  }

 private:
  size_t count_ = 0;
};

template <class T>
struct ChannelShared {
  explicit ChannelShared(size_t cap) : capacity(cap) {}
  QueNotifier receivers_q;
  QueNotifier senders_q;
  struct State {
    ChannelQueue<T> queue;
    size_t senders = 1;
    size_t receivers = 1;
  };
  TinyLockRaw<State> state;
  const size_t capacity;
};

}  // namespace detail

template <class T>
class AsyncReceiver;

template <class T>
class AsyncSender {
  using Shared = detail::ChannelShared<T>;

 public:
  // The future of `send`: ready with success, or with ChannelClosed (the item is dropped).
  class [[nodiscard]] SendFuture {
   public:
    SendFuture(std::shared_ptr<Shared> ch, T item) : ch_(std::move(ch)), item_(std::move(item)) {}
    SendFuture(SendFuture&&) noexcept = default;
    Poll<std::expected<void, ChannelClosed>> poll(Context& cx) {
      ORB_ASSERT(item_.has_value(), "channel send polled after it completed");
      for (;;) {
        if (waiter_) {
          if (waiter_->poll(cx).is_pending()) return kPending;
          waiter_.reset();
        }
        auto g = ch_->state.lock();
        if (g->receivers == 0) {
          item_.reset();
          return std::expected<void, ChannelClosed>(std::unexpected(ChannelClosed{}));
        }
        if (g->queue.size() < ch_->capacity) {
          g->queue.push(std::move(*item_));
          item_.reset();
          // Every send wakes a receiver: with several receivers, waking only on the
          // empty-to-non-empty step would leave a second waiting receiver asleep.
          ch_->receivers_q.notify_one();
          return std::expected<void, ChannelClosed>();
        }
        waiter_.emplace(ch_->senders_q);
      }
    }

   private:
    std::shared_ptr<Shared> ch_;
    std::optional<T> item_;
    std::optional<QueWaiter> waiter_;
  };

  AsyncSender(const AsyncSender& o) : ch_(o.ch_) { ++ch_->state.lock()->senders; }
  AsyncSender(AsyncSender&&) noexcept = default;
  AsyncSender& operator=(AsyncSender&& o) noexcept {
    AsyncSender moved(std::move(o));
    std::swap(ch_, moved.ch_);
    return *this;
  }
  ~AsyncSender() {
    if (!ch_) return;
    bool last;
    {
      auto g = ch_->state.lock();
      last = --g->senders == 0;
    }
    if (last) ch_->receivers_q.notify_all();
  }

  SendFuture send(T item) const { return SendFuture(ch_, std::move(item)); }
  // Queues the item when there is room; the item comes back when full or closed.
  std::expected<void, T> try_send(T item) const {
    auto g = ch_->state.lock();
    if (g->receivers == 0 || g->queue.size() >= ch_->capacity)
      return std::unexpected(std::move(item));
    g->queue.push(std::move(item));
    ch_->receivers_q.notify_one();
    return {};
  }
  bool is_closed() const { return ch_->state.lock()->receivers == 0; }

 private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> async_channel(size_t);
  explicit AsyncSender(std::shared_ptr<Shared> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Shared> ch_;
};

template <class T>
class AsyncReceiver {
  using Shared = detail::ChannelShared<T>;

 public:
  // The future of `recv`: the next item, or none once drained with no sender left.
  class [[nodiscard]] RecvFuture {
   public:
    explicit RecvFuture(std::shared_ptr<Shared> ch) : ch_(std::move(ch)) {}
    RecvFuture(RecvFuture&&) noexcept = default;
    Poll<std::optional<T>> poll(Context& cx) {
      ORB_ASSERT(!done_, "channel receive polled after it completed");
      for (;;) {
        if (waiter_) {
          if (waiter_->poll(cx).is_pending()) return kPending;
          waiter_.reset();
        }
        auto g = ch_->state.lock();
        if (g->queue.size() > 0) {
          T item = g->queue.pop();
          // Every receive wakes a waiting sender: waking only on the full-to-room step
          // would leave a second waiting sender asleep while there is room.
          ch_->senders_q.notify_one();
          done_ = true;
          return std::optional<T>(std::move(item));
        }
        if (g->senders == 0) {
          done_ = true;
          return std::optional<T>();
        }
        waiter_.emplace(ch_->receivers_q);
      }
    }

   private:
    std::shared_ptr<Shared> ch_;
    std::optional<QueWaiter> waiter_;
    bool done_ = false;
  };

  AsyncReceiver(const AsyncReceiver& o) : ch_(o.ch_) { ++ch_->state.lock()->receivers; }
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    AsyncReceiver moved(std::move(o));
    std::swap(ch_, moved.ch_);
    return *this;
  }
  ~AsyncReceiver() {
    if (!ch_) return;
    bool last;
    {
      auto g = ch_->state.lock();
      last = --g->receivers == 0;
    }
    if (last) ch_->senders_q.notify_all();
  }

  RecvFuture recv() const { return RecvFuture(ch_); }
  size_t pending() const { return ch_->state.lock()->queue.size(); }

 private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> async_channel(size_t);
  explicit AsyncReceiver(std::shared_ptr<Shared> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Shared> ch_;
};

// The pair that makes one channel.
template <class T>
using AsyncChannel = std::pair<AsyncSender<T>, AsyncReceiver<T>>;

// A channel holding at most `capacity` queued items (at least 1).
template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> async_channel(size_t capacity = 1024) {
  auto ch = std::make_shared<detail::ChannelShared<T>>(capacity == 0 ? 1 : capacity);
  return {AsyncSender<T>(ch), AsyncReceiver<T>(ch)};
}

// The tick stream of a changing source: one item per resolved `changed`, so several
// changes between two receives show as one or more ticks, never as none. Ends when the
// notifier is closed or no receiver is left.
Future<void> forward_changes(CycleListener listener, AsyncSender<Unit> tx);

}  // namespace orblib
