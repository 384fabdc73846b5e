#include "orbgui/app/exit_hooks.h"

namespace orbgui {

ExitHooks::Guard ExitHooks::enter() {
  *count_.lock() += 1;
  return Guard(this);
}

void ExitHooks::leave() {
  *count_.lock() -= 1;
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_all();
}

void ExitHooks::wait_all() {
  for (;;) {
    // Subscribe first, then read the count: a drop in between changes the signal.
    const uint32_t seen = signal_.load(std::memory_order_acquire);
    if (*count_.lock() == 0) return;
    signal_.wait(seen, std::memory_order_acquire);
  }
}

ExitHooks& exit_hooks() {
  static auto* hooks = new ExitHooks();
  return *hooks;
}

}  // namespace orbgui
