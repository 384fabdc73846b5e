/*
 * Resolves text properties by asking the style for an override first and reading the nearest
 * theme's text style when there is none. The metrics below are built from those resolvers, so an
 * override of size or ratio reaches them too.
 */
#include "orbgui/ui/theme/ui_text_style.h"

#include "orbgui/ui/ui_context/ui_context_meta.h"

namespace orbgui {

namespace {
const TextStyle& theme_text(const UiContextMeta& meta) {
  return meta.theme().text;
}
}  // namespace

// Needs the override method and the TextStyle field to share one name. The test is on the
// optional, not its value, so an underline override of false still beats a theme that underlines.
#define ORB_RESOLVE(Type, name)                                       \
  Type UiTextStyle::resolve_##name(const UiContextMeta& meta) const { \
    if (auto v = name()) return *std::move(v);                        \
    return theme_text(meta).name;                                     \
  }
ORB_RESOLVE(TextAlign, align)
ORB_RESOLVE(TextVerticalAlign, vertical_align)
ORB_RESOLVE(FontFamily, family)
ORB_RESOLVE(bool, underline)
ORB_RESOLVE(Color, bg)
ORB_RESOLVE(float, font_size)
ORB_RESOLVE(FontWeight, font_weight)
ORB_RESOLVE(FontStyle, font_style)
ORB_RESOLVE(float, line_height_ratio)
ORB_RESOLVE(float, para_spacing_ratio)
#undef ORB_RESOLVE

Color UiTextStyle::resolve_color(const UiContextMeta& meta) const {
  // Written out because it asks color_in, which gets the context and by default returns color().
  if (auto v = color_in(meta)) return *v;
  return theme_text(meta).color;
}

float UiTextStyle::font_size_px(const UiContextMeta& meta) const {
  // The view scale enters only here; the line metrics below stay unscaled.
  return meta.view_scale.scale * resolve_font_size(meta);
}

float UiTextStyle::line_height(const UiContextMeta& meta) const {
  return resolve_line_height_ratio(meta) * resolve_font_size(meta);
}

float UiTextStyle::half_leading(const UiContextMeta& meta) const {
  // With ratio 2 and size 12 this gives 6, the space on one side of the glyphs.
  return (resolve_line_height_ratio(meta) - 1.0f) * 0.5f * resolve_font_size(meta);
}

float UiTextStyle::half_leading_at(const UiContextMeta& meta, float size) const {
  // Only the line height uses `size`; the resolved font size is still subtracted. Size 10, ratio 2
  // and font size 12 give (20 − 12) / 2 = 4.
  return (size * resolve_line_height_ratio(meta) - resolve_font_size(meta)) * 0.5f;
}

float UiTextStyle::center_offset(const UiContextMeta& meta, float height, float size) const {
  return (size * resolve_line_height_ratio(meta) - height) * 0.5f;
}

FontProperties UiTextStyle::font_properties(const UiContextMeta& meta) const {
  return FontProperties{resolve_family(meta), resolve_font_style(meta), resolve_font_weight(meta)};
}

}  // namespace orbgui
