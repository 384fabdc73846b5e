// Draws a text paint plan into the render operations: the selection fills, then every
// slice through the context's glyph cache, inside a scissor clip per run of equal clips.
#pragma once

#include <cstdint>

#include "orbgui/text/edit/text_line.h"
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

// The text field's line: its text, or the placeholder while the text is empty, as one slice
// at the content's x over the content's width, the baseline one half leading plus 0.875 em
// below the content's top (logical sizes; `scale` device pixels per logical one).
std::optional<TextPaintSlice> plan_text_field_line(const TextLine& text,
                                                   const TextLine* placeholder,
                                                   const TextRect& content, float font_size,
                                                   float line_height_ratio, float scale);
// Draws it: the text's colour, or the placeholder's while the text is empty.
void paint_text_field_line(UiContextData& ctx, const TextLine& text, const TextLine* placeholder,
                           const TextRect& content, float font_size, float line_height_ratio,
                           uint32_t color, uint32_t placeholder_color);

}  // namespace orbgui
