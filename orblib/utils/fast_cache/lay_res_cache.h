// LayResCache: a text widget's layout results keyed by width in half pixels. Sub-pixel
// jitter of the offered width lands on one key; an unbounded width has the largest key.
// The store is a FastCacheCore (a full cache doubles, idle maintenance halves); its used-key
// set is the set of widths touched in the current layout cycle, and `end_cycle` ends one.
//
//   LayResCache c;
//   if (auto hit = c.get(w)) return *hit;   // else lay out at up_half_px(w)
//   c.store(w, {content_w, content_h});
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "orblib/utils/fast_cache/fast_cache_core.h"

namespace orblib {

// ceil(max(w, 0) × 2); the largest value for an unbounded (or NaN) width.
inline uint64_t half_px_key(float w) {
  if (std::isnan(w)) return std::numeric_limits<uint64_t>::max();
  const double d = std::ceil(std::max(static_cast<double>(w), 0.0) * 2.0);
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// The width of a key: infinite for the largest key.
inline float half_px_width(uint64_t key) {
  if (key == std::numeric_limits<uint64_t>::max()) return std::numeric_limits<float>::infinity();
  return static_cast<float>(static_cast<double>(key) / 2.0);
}

// up(w) and down(w): quantised up or down to half pixels, infinite beyond the key range.
inline float up_half_px(float w) {
  return half_px_width(half_px_key(w));
}
inline float down_half_px(float w) {
  if (std::isnan(w)) return std::numeric_limits<float>::infinity();
  const double d = std::floor(std::max(static_cast<double>(w), 0.0) * 2.0);
  if (d >= 18446744073709551615.0) return std::numeric_limits<float>::infinity();
  return static_cast<float>(d / 2.0);
}

class LayResCache {
 public:
  using Size = std::pair<float, float>;
  static constexpr uint64_t kInitialCapacity = 8;

  // The stored (width, height) of w's key, made the most recent.
  std::optional<Size> get(float w) {
    ++w_ever_get;
    if (const Size* hit = cache.get(half_px_key(w))) return *hit;
    return std::nullopt;
  }
  // Whether w's key is cached, refreshing its recency.
  bool touch(float w) { return cache.get(half_px_key(w)) != nullptr; }
  void store(float w, Size size) {
    ++w_ever_filled;
    cache.store(half_px_key(w), size);
  }
  // Ends a layout cycle: the used-key set is cleared and idle capacity shrinks over time.
  void end_cycle() {
    ++last_lay_cycle;
    cache.maintain();
  }
  uint16_t half_cap_cycles() const { return cache.idle_passes(); }
  size_t cur_lay_widths() const { return cache.used_keys(); }
  size_t len() const { return cache.len(); }

  uint64_t w_ever_filled = 0;
  uint64_t w_ever_get = 0;
  uint64_t last_lay_cycle = 0;
  bool sub_px = true;  // keys are half pixels
  FastCacheCore<uint64_t, Size> cache{kInitialCapacity};
};

}  // namespace orblib
