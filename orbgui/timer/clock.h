// The clocks of the user interface. `monotonic_now` follows the wall clock but never runs
// backwards: a step back of the system clock is absorbed into an offset. Times inside the
// user interface are its microseconds.
#pragma once

#include <cstdint>
#include <functional>

#include "orblib/sync/tiny_lock.h"

namespace orbgui {

// The current UTC time in microseconds since 1970.
uint64_t wall_clock_micros();

// Wall clock plus offset over a raw source (the wall clock, or a test's).
class MonotonicClock {
 public:
  using RawSource = std::move_only_function<uint64_t()>;
  explicit MonotonicClock(RawSource raw = wall_clock_micros) : raw_(std::move(raw)) {}
  // raw + offset, where the offset grows by every step back of the raw reading.
  uint64_t now();

 private:
  struct State {
    uint64_t last_raw = 0;
    uint64_t offset = 0;
  };
  RawSource raw_;
  orblib::TinyLockRaw<State> state_;
};

// Microseconds of the process's monotonic clock (over the wall clock).
uint64_t monotonic_now();

// The current UTC time in milliseconds since 1970-01-01.
int64_t now_millis();

}  // namespace orbgui
