// The colour vertex of the renderer's triangle lists and strips: a colour word
// (r | g << 8 | b << 16 | a << 24, straight alpha) and a position in logical units.
#pragma once

#include <cstdint>

namespace orbgui {

struct UiVertex {
  uint32_t color = 0;
  float x = 0;
  float y = 0;
};
static_assert(sizeof(UiVertex) == 12);

}  // namespace orbgui
