// What an animation codec hands out: full-canvas RGBA frames, each with its delay as a ratio
// of milliseconds, one after another until the end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orblib/common/error.h"

namespace orblib::image_utils {

// A frame delay of numer / denom milliseconds; denom is never 0.
struct DelayRatio {
  uint32_t numer_ms = 0;
  uint32_t denom_ms = 1;

  uint64_t to_nanos() const { return uint64_t{numer_ms} * 1'000'000 / denom_ms; }
};

// One composed frame: width x height pixels, 4 bytes each (R, G, B, A, not premultiplied).
struct CodecFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  DelayRatio delay;
};

class FrameIterator {
 public:
  virtual ~FrameIterator() = default;
  // The next frame, nothing after the last one, or the codec's error.
  virtual Result<std::optional<CodecFrame>> next() = 0;
};

}  // namespace orblib::image_utils
