// Text styles bound to the theme: each sets one or two properties (a theme colour, the
// alignment, the weight) and leaves every other one to the nearest theme's text style.
//
//   TextStylePair s{TextStyleUiColor{UiColor::primary()}, TextStyleA{TextStyleA::kUnset}};
//   TextStyle snap = widget_style_snapshot(s, meta);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/theme/ui_text_style.h"

namespace orbgui {

// The eleven properties of a text style, in their order.
enum class TextProp : uint8_t {
  Align,
  VerticalAlign,
  Family,
  Underline,
  Color,
  Bg,
  FontSize,
  FontWeight,
  FontStyle,
  LineHeightRatio,
  ParaSpacingRatio,
};

// Whether the style sets the property itself rather than taking the theme's.
bool text_style_sets(const UiTextStyle& s, const UiContextMeta& meta, TextProp p);

// The colour as a theme colour, resolved when asked.
class TextStyleUiColor final : public UiTextStyle {
 public:
  explicit TextStyleUiColor(UiColor c = UiColor::fg()) : color_(c) {}
  void debug_fmt(std::string& out) const override;
  std::optional<Color> color_in(const UiContextMeta& meta) const override;
  const UiColor& ui_color() const { return color_; }

 private:
  UiColor color_;
};

// The alignment as a byte: an alignment code or kUnset for the theme's.
class TextStyleA final : public UiTextStyle {
 public:
  static constexpr uint8_t kUnset = 0xFF;
  explicit TextStyleA(uint8_t align = kUnset) : align_(align) {}
  void debug_fmt(std::string& out) const override;
  std::optional<TextAlign> align() const override;
  uint8_t code() const { return align_; }

 private:
  uint8_t align_;
};

class TextStylePair final : public UiTextStyle {
 public:
  TextStylePair(TextStyleUiColor a, TextStyleA b) : a_(a), b_(b) {}
  void debug_fmt(std::string& out) const override;
  std::optional<TextAlign> align() const override { return b_.align(); }
  std::optional<Color> color_in(const UiContextMeta& meta) const override {
    return a_.color_in(meta);
  }

 private:
  TextStyleUiColor a_;
  TextStyleA b_;
};

// The weight as a byte: a weight code or kUnset for the theme's.
class TextStyleW final : public UiTextStyle {
 public:
  static constexpr uint8_t kUnset = 0xFF;
  explicit TextStyleW(uint8_t weight = kUnset) : weight_(weight) {}
  void debug_fmt(std::string& out) const override;
  std::optional<FontWeight> font_weight() const override;

 private:
  uint8_t weight_;
};

// The alignment of a code, or the theme's for kUnset (and for a code that names none).
TextAlign align_or_theme(uint8_t align, const UiContextMeta& meta);

// An owned style of any type, forwarding every property; the derived measures (physical
// size, line height, leading, font properties) follow from the inner style's values.
class BoxedTextStyle final : public UiTextStyle {
 public:
  explicit BoxedTextStyle(std::unique_ptr<UiTextStyle> inner) : inner_(std::move(inner)) {}
  void debug_fmt(std::string& out) const override;
  std::optional<TextAlign> align() const override { return in().align(); }
  std::optional<TextVerticalAlign> vertical_align() const override { return in().vertical_align(); }
  std::optional<FontFamily> family() const override { return in().family(); }
  std::optional<bool> underline() const override { return in().underline(); }
  std::optional<Color> color() const override { return in().color(); }
  std::optional<Color> color_in(const UiContextMeta& meta) const override {
    return in().color_in(meta);
  }
  std::optional<Color> bg() const override { return in().bg(); }
  std::optional<float> font_size() const override { return in().font_size(); }
  std::optional<FontWeight> font_weight() const override { return in().font_weight(); }
  std::optional<FontStyle> font_style() const override { return in().font_style(); }
  std::optional<float> line_height_ratio() const override { return in().line_height_ratio(); }
  std::optional<float> para_spacing_ratio() const override { return in().para_spacing_ratio(); }

 private:
  const UiTextStyle& in() const {
    static const UiTextStyleEmpty kEmpty;
    if (inner_) return *inner_;
    return kEmpty;
  }
  std::unique_ptr<UiTextStyle> inner_;
};

// Every property of the style in this context, as a plain style.
TextStyle widget_style_snapshot(const UiTextStyle& s, const UiContextMeta& meta);

// The compact style: a colour, a size, a weight and an alignment, each optional; every
// value it lacks is the theme's (the derived measures follow from the base's rules).
class TextStyleSCWA final : public UiTextStyle {
 public:
  TextStyleSCWA() = default;
  TextStyleSCWA(std::optional<UiColor> color, std::optional<float> font_size,
                std::optional<FontWeight> font_weight, std::optional<TextAlign> align)
      : color_(color), font_size_(font_size), font_weight_(font_weight), align_(align) {}
  void debug_fmt(std::string& out) const override;
  std::optional<Color> color_in(const UiContextMeta& meta) const override;
  std::optional<float> font_size() const override { return font_size_; }
  std::optional<FontWeight> font_weight() const override { return font_weight_; }
  std::optional<TextAlign> align() const override { return align_; }

 private:
  std::optional<UiColor> color_;
  std::optional<float> font_size_;
  std::optional<FontWeight> font_weight_;
  std::optional<TextAlign> align_;
};

// Size 11 (10), normal weight, start alignment, the theme's colour.
std::unique_ptr<UiTextStyle> new_text_style_11();
std::unique_ptr<UiTextStyle> new_text_style_10();

// A resolved style as it is shaped: the size times the view scale, the ratios unchanged.
TextStyle widget_style_scaled(const TextStyle& style, const UiContextMeta& meta);

// The text without carriage returns (U+000D) and line separators (U+2028).
std::string strip_cr_and_ls(std::string_view text);

}  // namespace orbgui
