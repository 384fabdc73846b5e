// Change notifiers: callbacks registered by listener id, called on every change. The
// registering code keeps the returned guard (notifier handle, listener id) with its owner;
// dropping the guard unregisters the listener.
//
//   ChangeNotifier<uint64_t> apps;
//   guards.push_back(apps.listen([](uint64_t id) { refresh(id); }));
//   apps.notify(42);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  using Map = std::unordered_map<uint64_t, std::shared_ptr<Callback>>;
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
  // Registers `cb` under `id`; a callback it replaces is dropped (outside the lock).
  void add_listener(uint64_t id, Callback cb) {
    auto box = std::make_shared<Callback>(std::move(cb));
    std::shared_ptr<Callback> replaced;
    auto g = inner_->listeners.lock();
    auto [it, inserted] = g->try_emplace(id, box);
    if (!inserted) replaced = std::exchange(it->second, std::move(box));
    g.unlock();
  }
  void remove_listener(uint64_t id) { remove_from(*inner_, id); }

  // Calls every listener with the change, outside the lock (a callback may register or
  // unregister listeners).
  void notify(const Args&... args) {
    std::vector<std::shared_ptr<Callback>> calls;
    {
      auto g = inner_->listeners.lock();
      calls.reserve(g->size());
      for (auto& [id, cb] : *g) calls.push_back(cb);
    }
    for (auto& cb : calls) (*cb)(args...);
  }
  size_t listener_count() const { return inner_->listeners.lock()->size(); }

 private:
  static void remove_from(Inner& in, uint64_t id) {
    std::shared_ptr<Callback> removed;
    auto g = in.listeners.lock();
    auto it = g->find(id);
    if (it == g->end()) return;
    removed = std::move(it->second);
    g->erase(it);
  }
  std::shared_ptr<Inner> inner_;
};

}  // namespace orblib
