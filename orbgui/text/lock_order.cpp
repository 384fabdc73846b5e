#include "orbgui/text/lock_order.h"

#ifndef NDEBUG

#include "orblib/common/fatal.h"

namespace orbgui::text_locks {

namespace {

thread_local uint32_t t_held = 0;

constexpr const char* kNames[] = {"font system", "font database", "font bytes",
                                  "pending fallbacks"};

}  // namespace

void note_acquire(Rank r) {
  const uint32_t bit = 1u << static_cast<uint32_t>(r);
  // Any held lock of this rank or a later one breaks the order (or re-enters a lock).
  const uint32_t later = ~(bit - 1);
  ORB_ASSERT((t_held & later) == 0, "text lock order: taking the {} lock while holding mask {:#x}",
             kNames[static_cast<uint32_t>(r)], t_held);
  t_held |= bit;
}

void note_release(Rank r) {
  t_held &= ~(1u << static_cast<uint32_t>(r));
}

uint32_t held_mask() {
  return t_held;
}

}  // namespace orbgui::text_locks

#endif
