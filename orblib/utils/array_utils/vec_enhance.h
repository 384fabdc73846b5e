// In-place editing of byte vectors (text buffers of the editors, edit-history replay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orblib {

struct VecEnhance {
  // Replaces bytes [start, end) of `buf` with `replacement`, which may be longer or shorter
  // than the range (an empty range inserts, an empty replacement removes). A range with
  // start after end or end beyond the length ends the process. The replacement may point
  // into `buf` itself.
  static void replace_range(std::vector<uint8_t>& buf, size_t start, size_t end,
                            std::span<const uint8_t> replacement);
};

}  // namespace orblib
