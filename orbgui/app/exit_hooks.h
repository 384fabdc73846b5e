// Work the application still runs after the loop has ended (its exit tasks): the process
// waits for it before it returns.
//
//   auto guard = exit_hooks().enter();       // moved into the exit task
//   exit_hooks().wait_all();                 // main thread, at the very end
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orblib/sync/tiny_lock.h"

namespace orbgui {

class ExitHooks {
 public:
  // Counts one running hook out when dropped, and signals the waiters.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->leave();
    }

   private:
    friend class ExitHooks;
    explicit Guard(ExitHooks* owner) : owner_(owner) {}
    ExitHooks* owner_;
  };

  Guard enter();
  size_t running() { return *count_.lock(); }
  // Blocks until no hook runs (at once when none does).
  void wait_all();

 private:
  void leave();
  orblib::TinyLockRaw<size_t> count_;
  std::atomic<uint32_t> signal_{0};  // bumped whenever the count drops
};

// The process's record.
ExitHooks& exit_hooks();

}  // namespace orbgui
