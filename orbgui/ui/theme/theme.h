// Colours and the theme: `Color` (straight alpha, one word r | g << 8 | b << 16 | a << 24),
// the `UiTheme` record with its light and dark defaults, the symbolic `UiColor` that is
// resolved against the nearest provided theme when drawn, and the decoration records.
//
//   UiColor c = UiColor::bg_lerp_fg(0.1f);
//   uint32_t word = c.resolve(meta);   // against meta.theme()
#pragma once

#include <cstdint>
#include <string>

#include "orbgui/text/font_properties.h"
#include "orbgui/text/layout/layout_types.h"
#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

class UiContextMeta;

struct Color {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;

  static constexpr Color rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }
  static constexpr Color from_u32(uint32_t w) {
    return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
            static_cast<uint8_t>(w >> 24)};
  }
  constexpr uint32_t to_u32() const {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
  }
  constexpr Color with_alpha(uint8_t alpha) const { return {r, g, b, alpha}; }
  friend bool operator==(const Color&, const Color&) = default;
  ORB_DEBUG_FIELDS(Color, r, g, b, a)
};

// Per channel b·t + a·(1 − t) in f32, truncated to 0..255; t is not clamped.
uint32_t rgba_lerp(Color a, Color b, float t);

struct ContrastedColor {
  Color bg;
  Color fg;
  friend bool operator==(const ContrastedColor&, const ContrastedColor&) = default;
  ORB_DEBUG_FIELDS(ContrastedColor, bg, fg)
};

// rgba_lerp(pair.bg, pair.fg, t).
uint32_t color_pair_lerp(const ContrastedColor& pair, float t);

enum class ThemeType : uint8_t { Light = 0, Dark = 1 };
void debug_fmt(std::string& out, ThemeType t);

struct ScrollbarStyle {
  Color thumb_color;
  Color track_color;
  float thickness = 0;
  float min_thumb_len = 0;
  friend bool operator==(const ScrollbarStyle&, const ScrollbarStyle&) = default;
  ORB_DEBUG_FIELDS(ScrollbarStyle, thumb_color, track_color, thickness, min_thumb_len)
};

enum class TextVerticalAlign : uint8_t { Center = 0 };
void debug_fmt(std::string& out, TextVerticalAlign a);

// The plain text style a theme carries; the text widgets' style objects fall back to it.
struct TextStyle {
  TextAlign align = TextAlign::Start;
  TextVerticalAlign vertical_align = TextVerticalAlign::Center;
  FontFamily family;
  bool underline = false;
  Color color = Color::rgba(0, 0, 0, 255);
  Color bg = Color::rgba(0, 0, 0, 0);
  float font_size = 11.0f;
  FontWeight font_weight = FontWeight::Normal;
  FontStyle font_style = FontStyle::Normal;
  float line_height_ratio = 1.5f;
  float para_spacing_ratio = 0.25f;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
  ORB_DEBUG_FIELDS(TextStyle, align, vertical_align, family, underline, color, bg, font_size,
                   font_weight, font_style, line_height_ratio, para_spacing_ratio)
};

struct UiTheme {
  ThemeType ty = ThemeType::Light;
  Color pri_color;
  Color pri_dark;
  Color pri_light;
  Color shadow;
  ContrastedColor base_color;
  Color error_color;
  Color last_bg;
  ScrollbarStyle scrollbar;
  TextStyle text;
  Color text_selection;
  BorderRadius radius;

  // The light defaults, or the dark ones; `text_selection` derived from them.
  static UiTheme for_mode(bool dark);
  friend bool operator==(const UiTheme&, const UiTheme&) = default;
  ORB_DEBUG_FIELDS(UiTheme, ty, pri_color, pri_dark, pri_light, shadow, base_color, error_color,
                   last_bg, scrollbar, text, text_selection, radius)
};

// A colour by role in the nearest theme, or a literal one.
class UiColor {
 public:
  enum class Kind : uint8_t {
    Fg = 0,
    FgWithAlpha = 1,
    FgLerpBg = 2,
    Bg = 3,
    BgWithAlpha = 4,
    BgLerpShadow = 5,
    BgLerpShadowWithAlpha = 6,
    Shadow = 7,
    Primary = 8,
    PrimaryLerpFg = 9,
    Error = 10,
    LastBg = 11,
    BgLerpFg = 12,
    LastBgLerpFg = 13,
    Pair = 14,
    Val = 15,
  };

  UiColor() = default;
  static UiColor fg() { return UiColor(Kind::Fg); }
  static UiColor fg_with_alpha(uint8_t a) { return UiColor(Kind::FgWithAlpha, 0, a); }
  static UiColor fg_lerp_bg(float t) { return UiColor(Kind::FgLerpBg, t); }
  static UiColor bg() { return UiColor(Kind::Bg); }
  static UiColor bg_with_alpha(uint8_t a) { return UiColor(Kind::BgWithAlpha, 0, a); }
  static UiColor bg_lerp_shadow(float t) { return UiColor(Kind::BgLerpShadow, t); }
  static UiColor bg_lerp_shadow_with_alpha(float t, uint8_t a) {
    return UiColor(Kind::BgLerpShadowWithAlpha, t, a);
  }
  static UiColor shadow() { return UiColor(Kind::Shadow); }
  static UiColor primary() { return UiColor(Kind::Primary); }
  static UiColor primary_lerp_fg(float t) { return UiColor(Kind::PrimaryLerpFg, t); }
  static UiColor error() { return UiColor(Kind::Error); }
  static UiColor last_bg() { return UiColor(Kind::LastBg); }
  static UiColor bg_lerp_fg(float t) { return UiColor(Kind::BgLerpFg, t); }
  static UiColor last_bg_lerp_fg(float t) { return UiColor(Kind::LastBgLerpFg, t); }
  static UiColor pair(Color light, Color dark) {
    UiColor c(Kind::Pair);
    c.c1_ = light;
    c.c2_ = dark;
    return c;
  }
  static UiColor val(Color c) {
    UiColor u(Kind::Val);
    u.c1_ = c;
    return u;
  }

  Kind kind() const { return kind_; }
  // The colour word under `theme`.
  uint32_t resolve_with(const UiTheme& theme) const;
  // `Val` without a theme; every other kind against the nearest provided theme.
  uint32_t resolve(const UiContextMeta& meta) const;

  friend bool operator==(const UiColor&, const UiColor&) = default;
  void debug_fmt(std::string& out) const;

 private:
  explicit UiColor(Kind k, float t = 0, uint8_t a = 0) : kind_(k), alpha_(a), t_(t) {}
  Kind kind_ = Kind::Val;
  uint8_t alpha_ = 0;
  float t_ = 0;
  Color c1_;
  Color c2_;
};

struct Shadow {
  Color color;
  Offset offset;
  float blur_radius = 0;
  friend bool operator==(const Shadow&, const Shadow&) = default;
  ORB_DEBUG_FIELDS(Shadow, color, offset, blur_radius)
};

enum class BoxShadowTy : uint8_t { Shadow = 0, ThemeColor = 1 };
void debug_fmt(std::string& out, BoxShadowTy t);

struct BoxShadow {
  BoxShadowTy ty = BoxShadowTy::Shadow;
  Shadow shadow{Color::rgba(0, 0, 0, 255), {0, 0}, 0};
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
  ORB_DEBUG_FIELDS(BoxShadow, ty, shadow)
};

struct BoxBorder {
  float width = 0;
  UiColor color = UiColor::val(Color{});
  friend bool operator==(const BoxBorder&, const BoxBorder&) = default;
  ORB_DEBUG_FIELDS(BoxBorder, width, color)
};

enum class BoxOverflow : uint8_t { Visible = 0, Hidden = 1 };
void debug_fmt(std::string& out, BoxOverflow o);

// The look of a styled box; the default draws nothing.
struct BoxStyle {
  UiColor bg = UiColor::val(Color{});
  BorderRadius radius;
  BoxShadow shadow;
  BoxBorder border;
  BoxOverflow overflow = BoxOverflow::Visible;
  friend bool operator==(const BoxStyle&, const BoxStyle&) = default;
  ORB_DEBUG_FIELDS(BoxStyle, bg, radius, shadow, border, overflow)
};

}  // namespace orbgui
