// Change notifiers: callbacks registered by listener id, called on every change. The
// registering code keeps the returned guard (notifier handle, listener id) with its owner;
// dropping the guard unregisters the listener.
//
//   ChangeNotifier<uint64_t> apps;
//   guards.push_back(apps.listen([](uint64_t id) { refresh(id); }));
//   apps.notify(42);
//
// Contract: calls of one callback never overlap (notifies from several threads take turns
// on it); a callback may notify, register and unregister, itself included. Once
// `Guard::reset`, the guard's destructor, `remove_listener` or a replacing `add_listener`
// returns, the old callback is not running and is never called again, so whatever it
// captured may go. The one exception is a callback that unregisters itself: the call
// returns at once and the callback finishes the run it is in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orblib/sync/tiny_lock.h"

namespace orblib {

// Listener ids from one process-wide counter, starting at 1.
uint64_t next_listener_id();

template <class... Args>
class ChangeNotifier {
 public:
  using Callback = std::move_only_function<void(const Args&...)>;

 private:
  // One registered callback. `run` serialises its calls; `runner` is the thread inside it,
  // so that a call from within the callback (a nested notify, or its own removal) does not
  // wait for itself.
  struct Slot {
    explicit Slot(Callback c) : cb(std::move(c)) {}
    std::mutex run;
    std::atomic<std::thread::id> runner{};
    bool removed = false;  // guarded by `run`
    Callback cb;
  };
  using Map = std::unordered_map<uint64_t, std::shared_ptr<Slot>>;
  struct Inner {
    TinyLockRaw<Map> listeners;
  };

 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : inner_(std::move(o.inner_)), id_(o.id_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        inner_ = std::move(o.inner_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Guard() { reset(); }
    uint64_t id() const { return id_; }
    // Unregisters now; the guard is empty afterwards.
    void reset() {
      if (auto in = std::move(inner_)) remove_from(*in, id_);
    }

   private:
    friend class ChangeNotifier;
    Guard(std::shared_ptr<Inner> in, uint64_t id) : inner_(std::move(in)), id_(id) {}
    std::shared_ptr<Inner> inner_;
    uint64_t id_;
  };

  ChangeNotifier() : inner_(std::make_shared<Inner>()) {}

  // Registers `cb` under a fresh listener id.
  Guard listen(Callback cb) {
    const uint64_t id = next_listener_id();
    add_listener(id, std::move(cb));
    return Guard(inner_, id);
  }
  // Registers `cb` under `id`; a callback it replaces is retired as by `remove_listener`.
  void add_listener(uint64_t id, Callback cb) {
    auto slot = std::make_shared<Slot>(std::move(cb));
    std::shared_ptr<Slot> replaced;
    {
      auto g = inner_->listeners.lock();
      auto [it, inserted] = g->try_emplace(id, slot);
      if (!inserted) replaced = std::exchange(it->second, std::move(slot));
    }
    if (replaced) retire(*replaced);
  }
  void remove_listener(uint64_t id) { remove_from(*inner_, id); }

  // Calls every listener with the change, outside the map's lock (a callback may register
  // or unregister listeners).
  void notify(const Args&... args) {
    std::vector<std::shared_ptr<Slot>> calls;
    {
      auto g = inner_->listeners.lock();
      calls.reserve(g->size());
      for (auto& [id, slot] : *g) calls.push_back(slot);
    }
    for (auto& slot : calls) call(*slot, args...);
  }
  size_t listener_count() const { return inner_->listeners.lock()->size(); }

 private:
  static void call(Slot& s, const Args&... args) {
    const auto self = std::this_thread::get_id();
    if (s.runner.load(std::memory_order_relaxed) == self) {
      if (!s.removed) s.cb(args...);  // a nested notify from inside the callback
      return;
    }
    std::lock_guard run(s.run);
    if (s.removed) return;
    s.runner.store(self, std::memory_order_relaxed);
    s.cb(args...);
    s.runner.store(std::thread::id(), std::memory_order_relaxed);
  }
  // Waits for a running call to end, then drops the callback: no call follows.
  static void retire(Slot& s) {
    Callback dead;
    if (s.runner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      s.removed = true;  // from inside the callback: the running call finishes
      return;
    }
    std::lock_guard run(s.run);
    s.removed = true;
    dead = std::move(s.cb);
  }
  static void remove_from(Inner& in, uint64_t id) {
    std::shared_ptr<Slot> removed;
    {
      auto g = in.listeners.lock();
      auto it = g->find(id);
      if (it == g->end()) return;
      removed = std::move(it->second);
      g->erase(it);
    }
    retire(*removed);
  }
  std::shared_ptr<Inner> inner_;
};

}  // namespace orblib
