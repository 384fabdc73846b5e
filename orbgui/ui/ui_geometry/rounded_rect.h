// Rounded-rectangle shapes for the renderers, relative to the rect's origin: the fill as one
// triangle strip and the border ring as a triangle list. Radii are clamped to half the
// shorter side; arcs get about one point per physical pixel of length (at most 64 per
// corner), so NaN or huge radii never make huge lists.
#pragma once

#include <vector>

#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

// The convex outline clockwise from the top-left corner's end of the top edge.
std::vector<Offset> rounded_rect_outline(Size size, const BorderRadius& radius, float scale);
// The fill as one strip (empty for an empty or non-finite size).
std::vector<Offset> rounded_rect_fill(Size size, const BorderRadius& radius, float scale);
// The border of `width` inside the edge as a triangle list (empty for width ≤ 0).
std::vector<Offset> rounded_rect_stroke(Size size, const BorderRadius& radius, float width,
                                        float scale);

}  // namespace orbgui
