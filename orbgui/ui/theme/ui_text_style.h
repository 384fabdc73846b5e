// UiTextStyle: how a text widget obtains its style. Each property is an optional override;
// `resolve_*` gives the override or the field of the nearest theme's text style.
//
//   UiTextStyleEmpty s;
//   float px = s.font_size_px(meta);   // the theme's font size × the view scale
#pragma once

#include <optional>
#include <string>

#include "orbgui/text/font_properties.h"
#include "orbgui/ui/theme/theme.h"

namespace orbgui {

class UiContextMeta;

class UiTextStyle {
 public:
  virtual ~UiTextStyle() = default;
  virtual void debug_fmt(std::string& out) const = 0;

  virtual std::optional<TextAlign> align() const { return std::nullopt; }
  virtual std::optional<TextVerticalAlign> vertical_align() const { return std::nullopt; }
  virtual std::optional<FontFamily> family() const { return std::nullopt; }
  virtual std::optional<bool> underline() const { return std::nullopt; }
  virtual std::optional<Color> color() const { return std::nullopt; }
  // The colour where it depends on the context (a theme colour); the plain override else.
  virtual std::optional<Color> color_in(const UiContextMeta&) const { return color(); }
  virtual std::optional<Color> bg() const { return std::nullopt; }
  virtual std::optional<float> font_size() const { return std::nullopt; }
  virtual std::optional<FontWeight> font_weight() const { return std::nullopt; }
  virtual std::optional<FontStyle> font_style() const { return std::nullopt; }
  virtual std::optional<float> line_height_ratio() const { return std::nullopt; }
  virtual std::optional<float> para_spacing_ratio() const { return std::nullopt; }

  TextAlign resolve_align(const UiContextMeta& meta) const;
  TextVerticalAlign resolve_vertical_align(const UiContextMeta& meta) const;
  FontFamily resolve_family(const UiContextMeta& meta) const;
  bool resolve_underline(const UiContextMeta& meta) const;
  Color resolve_color(const UiContextMeta& meta) const;
  Color resolve_bg(const UiContextMeta& meta) const;
  float resolve_font_size(const UiContextMeta& meta) const;
  FontWeight resolve_font_weight(const UiContextMeta& meta) const;
  FontStyle resolve_font_style(const UiContextMeta& meta) const;
  float resolve_line_height_ratio(const UiContextMeta& meta) const;
  float resolve_para_spacing_ratio(const UiContextMeta& meta) const;

  // The view scale × the resolved font size.
  float font_size_px(const UiContextMeta& meta) const;
  // line_height_ratio × font_size.
  float line_height(const UiContextMeta& meta) const;
  // (line_height_ratio − 1) × 0.5 × font_size.
  float half_leading(const UiContextMeta& meta) const;
  // (size × line_height_ratio − font_size) × 0.5.
  float half_leading_at(const UiContextMeta& meta, float size) const;
  // (size × line_height_ratio − height) × 0.5.
  float center_offset(const UiContextMeta& meta, float height, float size) const;
  // The resolved family, weight and style.
  FontProperties font_properties(const UiContextMeta& meta) const;
};

// No overrides: every value is the theme's.
class UiTextStyleEmpty final : public UiTextStyle {
 public:
  void debug_fmt(std::string& out) const override { out += "UiTextStyleEmpty"; }
};

}  // namespace orbgui
