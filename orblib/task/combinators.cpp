#include "orblib/task/combinators.h"

#include <chrono>

namespace orblib::detail {

uint32_t next_select_start(uint32_t branches) {
  // xorshift64*, one state per thread, seeded from the clock and the state's address.
  thread_local uint64_t state = [] {
    uint64_t s =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(&state);
    return s == 0 ? 0x9E3779B97F4A7C15ULL : s;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const uint64_t r = state * 0x2545F4914F6CDD1DULL;
  return branches <= 1 ? 0 : static_cast<uint32_t>((r >> 32) % branches);
}

JoinAllWakes::JoinAllWakes(size_t n) : children_(n) {
  for (size_t i = 0; i < n; ++i) {
    children_[i].owner = this;
    children_[i].index = static_cast<uint32_t>(i);
  }
  state_.get_mut_unlocked().flagged.assign(n, false);
}

void JoinAllWakes::take_woken(const Waker& parent, std::vector<uint32_t>& out) {
  std::optional<Waker> fresh = parent;
  auto g = state_.lock();
  if (!g->parent || !g->parent->will_wake(*fresh)) std::swap(g->parent, fresh);
  out.swap(g->woken);
  for (uint32_t i : out) g->flagged[i] = false;
}

void JoinAllWakes::woken(uint32_t i) noexcept {
  auto g = state_.lock();
  if (!g->flagged[i]) {
    g->flagged[i] = true;
    g->woken.push_back(i);
  }
  // Waking only schedules the parent, so it is done under the lock.
  if (g->parent) g->parent->wake_by_ref();
}

}  // namespace orblib::detail
