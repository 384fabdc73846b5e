// Wall-clock time in milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace orblib {

// Whole seconds x 1000 + nanoseconds / 1,000,000 of the system clock's distance from
// 1970-01-01 00:00 UTC; 0 when the clock reads a time before the epoch.
uint64_t timestamp_ms_now();
uint64_t timestamp_ms_from(std::chrono::system_clock::time_point t);

}  // namespace orblib
