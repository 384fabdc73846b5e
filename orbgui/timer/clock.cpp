#include "orbgui/timer/clock.h"

#include <time.h>

namespace orbgui {

uint64_t wall_clock_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicClock::now() {
  auto g = state_.lock();
  const uint64_t raw = raw_();
  if (raw < g->last_raw) g->offset += g->last_raw - raw;
  g->last_raw = raw;
  return raw + g->offset;
}

uint64_t monotonic_now() {
  static auto* clock = new MonotonicClock();
  return clock->now();
}

int64_t now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace orbgui
