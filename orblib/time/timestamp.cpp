/*
 * Converts system clock readings to whole milliseconds, dropping any fraction: 1.9996 s gives 1000
 * + 999 = 1999.
 */
#include "orblib/time/timestamp.h"

namespace orblib {

uint64_t timestamp_ms_from(std::chrono::system_clock::time_point t) {
  const auto d = t.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast.
  if (d.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

uint64_t timestamp_ms_now() {
  return timestamp_ms_from(std::chrono::system_clock::now());
}

}  // namespace orblib
