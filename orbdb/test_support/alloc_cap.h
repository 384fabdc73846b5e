// A process-wide cap on single allocations, for tests that feed damaged files to the engine:
// while an AllocCap lives, an operator new above the cap ends the program with a message,
// so no size taken from a file can reach an allocation unnoticed.
//   AllocCap cap(file_len + (4 << 20));
#pragma once

#include <cstddef>

namespace orbdb::test_support {

class AllocCap {
 public:
  explicit AllocCap(size_t max_bytes);
  ~AllocCap();
  AllocCap(const AllocCap&) = delete;
  AllocCap& operator=(const AllocCap&) = delete;
  // The largest allocation seen while a cap was set.
  static size_t largest();
};

}  // namespace orbdb::test_support
