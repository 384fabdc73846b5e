/*
 * Issues the draw calls for text. For raw text, paint_text_raw builds a plan from the ellipsis
 * state under the current clip and passes it to paint_text_plan. A text field's line takes a
 * shorter path: it is planned as one optional slice and goes straight to draw_glyphs, with no clip
 * pushed.
 */
#include "orbgui/ui/ui_text/text_paint.h"

#include <cmath>

#include "orbgui/ui/glyph/glyph_cache.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_data.h"

namespace orbgui {

namespace {
Rect text_paint_rect(const TextRect& r) {
  return {r.left, r.top, r.right, r.bottom};
}
}  // namespace

void paint_text_plan(UiContextData& ctx, const TextPaintPlan& plan, const TextPaintColors& colors) {
  if ((colors.selection >> 24) != 0) {
    for (const TextRect& r : plan.selection) {
      Renderer::fill_rect(ctx, text_paint_rect(r), colors.selection);
    }
  }
  // The styler keeps a cursor between lookups, so each paint starts it over before asking for the
  // first slice's colour.
  if (colors.marker != nullptr) colors.marker->reset_cursor();
  std::optional<TextRect> open;
  std::pair<uint64_t, uint64_t> pushed{};
  // Does nothing while no clip is open, so it can run before each push and once more after the
  // loop, keeping pushes and pops paired.
  auto close = [&] {
    if (!open) return;
    RenderOps::pop_clip(Renderers::current(ctx), ctx.render, pushed.first, pushed.second);
    open.reset();
  };
  for (const TextPaintSlice& s : plan.slices) {
    if (s.shaped == nullptr) continue;
    // Slices with clips A, A, B cost two pushes, not three.
    if (!open || !(*open == s.clip)) {
      close();
      pushed = RenderOps::push_clip(Renderers::current(ctx), ctx.render, text_paint_rect(s.clip));
      open = s.clip;
    }
    uint32_t color = colors.text;
    if (colors.marker != nullptr && !s.symbol) {
      color = colors.marker->style_at(s.text_pos, colors.text, FontWeight::Normal).color;
    }
    draw_glyphs(ctx, color, *s.shaped, s.trim, s.width, s.x, s.baseline);
  }
  close();
}

void paint_text_raw(UiContextData& ctx, const TextEllipsis& e, const TextRect& rect,
                    std::span<const SelRect> selections, const TextPaintColors& colors) {
  const Rect c = Renderers::current_clip(ctx);
  // Shared by the calls on one thread, hence emptied before planning.
  thread_local TextPaintPlan plan;
  plan.clear();
  plan_text_raw(e, rect, {c.left, c.top, c.right, c.bottom}, ctx.meta.view_scale.scale, selections,
                plan);
  paint_text_plan(ctx, plan, colors);
}

std::optional<TextPaintSlice> plan_text_field_line(const TextLine& text,
                                                   const TextLine* placeholder,
                                                   const TextRect& content, float font_size,
                                                   float line_height_ratio, float scale) {
  const TextLine* line = !text.text.empty() ? &text : placeholder;
  if (line == nullptr || line->text.empty() || content.empty()) return std::nullopt;
  // The negated test also catches NaN.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  TextPaintSlice s;
  s.shaped = &line->shape_res;
  s.x = content.left;
  // Width is in device pixels while x stays logical: content from 10 to 110 at scale 2 gives x 10,
  // width 200.
  s.width = (content.right - content.left) * scale;
  s.baseline = content.top + text_baseline_offset(line_height_ratio, font_size);
  s.clip = content;
  return s;
}

void paint_text_field_line(UiContextData& ctx, const TextLine& text, const TextLine* placeholder,
                           const TextRect& content, float font_size, float line_height_ratio,
                           uint32_t color, uint32_t placeholder_color) {
  const auto s = plan_text_field_line(text, placeholder, content, font_size, line_height_ratio,
                                      ctx.meta.view_scale.scale);
  if (!s) return;
  draw_glyphs(ctx, text.text.empty() ? placeholder_color : color, *s->shaped, 0, s->width, s->x,
              s->baseline);
}

}  // namespace orbgui
