// Task events: a process-wide broadcast channel for one kind of event. Any thread may send;
// listeners are registered under a token that names their owner. A send never waits on the
// listeners of another thread: while one thread delivers, events sent meanwhile (also by
// the listeners themselves) are cached and delivered by that same thread, in order, after
// the current one. A send to a channel without listeners drops the payload at once and
// allocates nothing.
//
//   static auto* synced = new std::shared_ptr(orblib::TaskEvent<orblib::TaskSignal>::create());
//   auto token = orblib::make_listener_token();
//   (*synced)->lock_listeners()->listeners.insert(token, orblib::task_event_listener<
//       orblib::TaskSignal>([n = notifier](const orblib::TaskSignal&) { n->notify(); }));
//   orblib::TaskEventRegistration<orblib::TaskSignal> keep(*synced, token);
//   (*synced)->send_in_pool({});        // listeners run on a pool thread
//
// Listeners run with no lock held and may send, register and unregister. A listener must
// own what it captures: when its registration is dropped while a delivery is running, it
// may still be called for the event being delivered (never for a later one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orblib/common/fatal.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/taskpool/max_worker_task_pool.h"

namespace orblib {

// The payload of an event that carries no data; its cache keeps only a count.
struct TaskSignal {};

// Identifies a listener's owner by the address of a shared value; any shared_ptr converts.
using ListenerToken = std::shared_ptr<const void>;
ListenerToken make_listener_token();

// Fx hash (one multiply) over a token's address.
struct ListenerTokenHash {
  using is_transparent = void;
  size_t operator()(const void* key) const noexcept {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(key) * 0x517cc1b727220a95ULL);
  }
  size_t operator()(const ListenerToken& t) const noexcept { return (*this)(t.get()); }
};
struct ListenerTokenEq {
  using is_transparent = void;
  static const void* key(const void* k) { return k; }
  static const void* key(const ListenerToken& t) { return t.get(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return key(a) == key(b);
  }
};

// One listener of a TaskEvent<E>. `accept` says whether it wants the event; `call` handles
// an accepted one. Both run on the delivering thread; `accept` under the listener lock, so
// it must only look at the event.
template <class E>
class TaskEventListener {
 public:
  virtual ~TaskEventListener() = default;
  virtual bool accept(const E& event) = 0;
  virtual void call(const E& event) = 0;
};

template <class E>
using TaskEventListenerBox = std::unique_ptr<TaskEventListener<E>>;

template <class E, class Accept, class Call>
class FnTaskEventListener final : public TaskEventListener<E> {
 public:
  FnTaskEventListener(Accept accept, Call call)
      : accept_(std::move(accept)), call_(std::move(call)) {}
  bool accept(const E& event) override { return accept_(event); }
  void call(const E& event) override { call_(event); }

 private:
  Accept accept_;
  Call call_;
};

// A listener from closures: `call` alone accepts every event.
template <class E, class Accept, class Call>
TaskEventListenerBox<E> task_event_listener(Accept accept, Call call) {
  return std::make_unique<FnTaskEventListener<E, Accept, Call>>(std::move(accept), std::move(call));
}
template <class E, class Call>
TaskEventListenerBox<E> task_event_listener(Call call) {
  return task_event_listener<E>([](const E&) { return true; }, std::move(call));
}

template <class E>
class TaskEvent;

// Listeners by token, at most one per token. While a delivery holds the persistent map's
// entries, removals from the (then empty) map in place are remembered and applied when the
// entries come back, so an unregistered listener does not return with them.
template <class E>
class ListenerMap {
 public:
  using Box = TaskEventListenerBox<E>;

  // Registers `listener` under `token`, replacing the token's previous listener, which is
  // returned for the caller to drop once the listener lock is released.
  Box insert(ListenerToken token, Box listener) {
    auto [it, inserted] = map_.try_emplace(std::move(token), nullptr);
    Box old = std::exchange(it->second, std::move(listener));
    return old;
  }
  // Removes and returns the listener of `token`.
  Box remove(const void* token) {
    if (on_loan_) removed_while_on_loan_.push_back(token);
    auto it = map_.find(token);
    if (it == map_.end()) return nullptr;
    Box old = std::move(it->second);
    map_.erase(it);
    return old;
  }
  Box remove(const ListenerToken& token) { return remove(token.get()); }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  bool contains(const void* token) const { return map_.contains(token); }

 private:
  friend class TaskEvent<E>;
  using Map = std::unordered_map<ListenerToken, Box, ListenerTokenHash, ListenerTokenEq>;

  // Hands every entry to a delivery, leaving the map empty.
  Map lend() {
    on_loan_ = true;
    return std::exchange(map_, Map{});
  }
  // Takes the lent entries back: drops those removed meanwhile, then adds those registered
  // meanwhile (a token present in both keeps the newer listener). The entries that leave
  // go to `dropped`, to be destroyed outside the lock.
  void give_back(Map lent, std::vector<typename Map::node_type>& dropped) {
    on_loan_ = false;
    for (const void* token : removed_while_on_loan_) {
      auto it = lent.find(token);
      if (it != lent.end()) dropped.push_back(lent.extract(it));
    }
    removed_while_on_loan_.clear();
    while (!map_.empty()) {
      auto node = map_.extract(map_.begin());
      auto it = lent.find(node.key());
      if (it == lent.end()) {
        lent.insert(std::move(node));
      } else {
        std::swap(it->second, node.mapped());
        dropped.push_back(std::move(node));
      }
    }
    map_ = std::move(lent);
  }

  Map map_;
  bool on_loan_ = false;
  // Addresses only: a token still lent out stays alive in the lent map, so its address is
  // not reused before the give-back.
  std::vector<const void*> removed_while_on_loan_;
};

// The two listener maps, under one tiny lock.
template <class E>
struct TaskEventListeners {
  ListenerMap<E> once_listeners;  // removed the first time they accept an event
  ListenerMap<E> listeners;       // persistent
};

namespace task_event_detail {

// Logs the stuck-delivery warning when `cached` (the number cached now) is a multiple of 64.
void warn_if_stuck(size_t cached);

template <class E>
inline constexpr bool kCountOnly = std::is_empty_v<E>&& std::is_default_constructible_v<E>;

// What a delivery caches: the payloads, or only their number when they carry no data.
template <class E, bool = kCountOnly<E>>
struct Cache {
  std::vector<E> items;
  size_t push(E e) {
    items.push_back(std::move(e));
    return items.size();
  }
  bool empty() const { return items.empty(); }
  // Moves everything cached into `queue` (which is empty), in order.
  void drain_into(std::vector<E>& queue) { queue.swap(items); }
};
template <class E>
struct Cache<E, true> {
  size_t count = 0;
  size_t push(E) {
    ORB_ASSERT(count != SIZE_MAX, "task event cache count overflow");
    return ++count;
  }
  bool empty() const { return count == 0; }
  void drain_into(size_t& queue) { queue += std::exchange(count, 0); }
};

}  // namespace task_event_detail

template <class E>
class TaskEvent : public std::enable_shared_from_this<TaskEvent<E>> {
 public:
  using Listeners = TaskEventListeners<E>;

  static std::shared_ptr<TaskEvent> create() { return std::shared_ptr<TaskEvent>(new TaskEvent()); }

  TaskEvent(const TaskEvent&) = delete;
  TaskEvent& operator=(const TaskEvent&) = delete;

  // The listener maps under their lock. Hold the guard for map operations only; drop what
  // `insert` and `remove` return after releasing it.
  typename TinyLockRaw<Listeners>::Guard lock_listeners() { return listeners_.lock(); }

  // Delivers `payload` on the calling thread, or caches it for the thread that is
  // delivering already.
  void send(E payload);

  // Delivers `payload` from a job on the global worker-thread pool, for senders whose
  // thread must not run the listeners. A signal sent this way always reaches the listeners
  // registered when the job runs, whether or not anything was cached before.
  void send_in_pool(E payload) {
    taskpool::global_pool().spawn([self = this->shared_from_this(),
                                   p = std::move(payload)]() mutable { self->send(std::move(p)); });
  }

  // Whether some thread is delivering now.
  bool dispatching() { return cache_.lock()->dispatching; }

 private:
  using Box = TaskEventListenerBox<E>;
  static constexpr bool kCountOnly = task_event_detail::kCountOnly<E>;

  struct CacheState {
    task_event_detail::Cache<E> cached;
    bool dispatching = false;
  };

  TaskEvent() = default;

  void deliver(const E& payload);

  TinyLockRaw<Listeners> listeners_;
  TinyLockRaw<CacheState> cache_;
};

// What a listener's owner keeps; dropping it unregisters the token from both maps.
template <class E>
class TaskEventRegistration {
 public:
  TaskEventRegistration() = default;
  TaskEventRegistration(std::shared_ptr<TaskEvent<E>> event, std::optional<ListenerToken> token)
      : event_(std::move(event)), token_(std::move(token)) {}
  TaskEventRegistration(TaskEventRegistration&& o) noexcept
      : event_(std::move(o.event_)), token_(std::exchange(o.token_, std::nullopt)) {}
  TaskEventRegistration& operator=(TaskEventRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      event_ = std::move(o.event_);
      token_ = std::exchange(o.token_, std::nullopt);
    }
    return *this;
  }
  ~TaskEventRegistration() { reset(); }

  const std::optional<ListenerToken>& token() const { return token_; }

 private:
  void reset() {
    if (token_ && event_) {
      TaskEventListenerBox<E> once, persistent;
      {
        auto l = event_->lock_listeners();
        once = l->once_listeners.remove(*token_);
        persistent = l->listeners.remove(*token_);
      }
    }
    token_.reset();
    event_.reset();
  }

  std::shared_ptr<TaskEvent<E>> event_;
  std::optional<ListenerToken> token_;
};

template <class E>
void TaskEvent<E>::send(E payload) {
  {
    auto cache = cache_.lock();
    if (cache->dispatching) {
      const size_t n = cache->cached.push(std::move(payload));
      cache.unlock();
      task_event_detail::warn_if_stuck(n);
      return;
    }
    {
      auto l = listeners_.lock();
      if (l->once_listeners.empty() && l->listeners.empty()) return;
    }
    cache->dispatching = true;
  }

  // The payloads taken from the cache, delivered after the current one.
  std::conditional_t<kCountOnly, size_t, std::vector<E>> queue{};
  size_t next = 0;
  std::optional<E> current(std::move(payload));
  for (;;) {
    deliver(*current);
    if constexpr (kCountOnly) {
      if (queue == 0) {
        auto cache = cache_.lock();
        if (cache->cached.empty()) {
          cache->dispatching = false;
          return;
        }
        cache->cached.drain_into(queue);
      }
      --queue;
    } else {
      if (next == queue.size()) {
        queue.clear();
        next = 0;
        auto cache = cache_.lock();
        if (cache->cached.empty()) {
          cache->dispatching = false;
          return;
        }
        cache->cached.drain_into(queue);
      }
      current.emplace(std::move(queue[next++]));
    }
  }
}

template <class E>
void TaskEvent<E>::deliver(const E& payload) {
  using Map = typename ListenerMap<E>::Map;
  std::vector<typename Map::node_type> once;
  Map lent;
  {
    auto l = listeners_.lock();
    auto& map = l->once_listeners.map_;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second->accept(payload)) {
        once.push_back(map.extract(it++));
      } else {
        ++it;
      }
    }
    lent = l->listeners.lend();
  }
  for (auto& node : once) {
    node.mapped()->call(payload);
    node = {};  // the listener and its token go right after their call
  }
  for (auto& [token, listener] : lent) {
    if (listener->accept(payload)) listener->call(payload);
  }
  std::vector<typename Map::node_type> dropped;
  {
    auto l = listeners_.lock();
    l->listeners.give_back(std::move(lent), dropped);
  }
}

}  // namespace orblib
