// FxHash for integer keys: one multiplication by an odd constant. Fast and good enough for
// ids and positions in in-memory tables; it is part of no stored format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orblib {

struct FxHash {
  size_t operator()(uint64_t v) const { return static_cast<size_t>(v * 0x517cc1b727220a95ULL); }
};

}  // namespace orblib
