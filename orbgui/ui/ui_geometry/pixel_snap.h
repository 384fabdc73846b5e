// The smallest device-pixel-aligned rectangle around a rectangle: left and top floored,
// right and bottom ceiled at `scale`, and the sides put in order.
#pragma once

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

inline Rect pixel_snap_rect(const Rect& r, float scale) {
  const float left = std::floor(r.left * scale) / scale;
  const float top = std::floor(r.top * scale) / scale;
  const float right = std::ceil(r.right * scale) / scale;
  const float bottom = std::ceil(r.bottom * scale) / scale;
  return {std::min(left, right), std::min(top, bottom), std::max(left, right),
          std::max(top, bottom)};
}

}  // namespace orbgui
