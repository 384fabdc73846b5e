// Draws a text paint plan into the render operations: the selection fills, then every
// slice through the context's glyph cache, inside a scissor clip per run of equal clips.
#pragma once

#include <cstdint>

#include "orbgui/text/layout/text_paint_plan.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace orbgui {

class UiContextData;

struct TextPaintColors {
  uint32_t text = 0xFF000000;
  uint32_t selection = 0;
  // A marker styler colours its marked parts; its weight was applied when laying out.
  TextParaStylerColorsMarkerRaw* marker = nullptr;
};

void paint_text_plan(UiContextData& ctx, const TextPaintPlan& plan, const TextPaintColors& colors);

// plan_text_raw, then paint_text_plan, over the context's clip and scale.
void paint_text_raw(UiContextData& ctx, const TextEllipsis& e, const TextRect& rect,
                    std::span<const SelRect> selections, const TextPaintColors& colors);

}  // namespace orbgui
