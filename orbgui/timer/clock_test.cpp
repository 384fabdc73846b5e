#include "orbgui/timer/clock.h"

#include <gtest/gtest.h>

namespace orbgui {
namespace {

TEST(MonotonicClock, ASystemClockSetBackAnHourDoesNotMakeItDecrease) {
  constexpr uint64_t kHour = 3600ull * 1'000'000;
  uint64_t raw = 1'700'000'000'000'000;  // µs since 1970
  MonotonicClock clock([&] { return raw; });
  const uint64_t t0 = clock.now();
  raw += 1000;
  const uint64_t t1 = clock.now();
  EXPECT_EQ(t1 - t0, 1000u);
  raw -= kHour;  // the user sets the clock back
  const uint64_t t2 = clock.now();
  EXPECT_EQ(t2, t1);
  raw += 500;  // and it goes on at the wall clock's pace
  EXPECT_EQ(clock.now(), t1 + 500);
  raw -= 10;
  raw -= kHour;  // a second step back adds to the offset
  EXPECT_EQ(clock.now(), t1 + 500);
}

TEST(Clocks, ProcessClocksAgreeWithTheWallClock) {
  const int64_t ms = now_millis();
  const uint64_t us = wall_clock_micros();
  EXPECT_LE(static_cast<uint64_t>(ms) / 1000, us / 1'000'000 + 1);
  const uint64_t a = monotonic_now();
  const uint64_t b = monotonic_now();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace orbgui
