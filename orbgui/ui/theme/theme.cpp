/*
 * Supplies the light and dark default themes and turns symbolic colours into packed colour words.
 * UiColor::resolve answers literal colours itself and hands the other kinds to resolve_with, which
 * picks theme colours and blends them through rgba_lerp. The same blend derives the text selection
 * colour in for_mode. The debug_fmt functions append readable names and arguments to the caller's
 * string.
 */
#include "orbgui/ui/theme/theme.h"

#include "orbgui/ui/ui_context/ui_context_meta.h"

namespace orbgui {

namespace {

// A t outside 0..1 extrapolates: from 100 to 200, t = 1.5 gives 250, while t = 2 gives 300 and is
// held at 255. The bounds must be checked before the cast, since converting an out-of-range float
// to uint8_t is undefined.
uint8_t lerp_channel(uint8_t a, uint8_t b, float t) {
  float c = static_cast<float>(b) * t + static_cast<float>(a) * (1.0f - t);
  if (!(c > 0)) return 0;  // below 0, and NaN
  if (c > 255) return 255;
  return static_cast<uint8_t>(c);
}

}  // namespace

// Alpha is blended like the other channels, so a caller that wants a fixed opacity has to set it
// afterwards.
uint32_t rgba_lerp(Color a, Color b, float t) {
  return Color{lerp_channel(a.r, b.r, t), lerp_channel(a.g, b.g, t), lerp_channel(a.b, b.b, t),
               lerp_channel(a.a, b.a, t)}
      .to_u32();
}

uint32_t color_pair_lerp(const ContrastedColor& pair, float t) {
  return rgba_lerp(pair.bg, pair.fg, t);
}

void debug_fmt(std::string& out, ThemeType t) {
  out += t == ThemeType::Light ? "Light" : "Dark";
}

// The value is ignored because the enum has a single member; a second one would need a real choice
// here.
void debug_fmt(std::string& out, TextVerticalAlign) {
  out += "Center";
}

void debug_fmt(std::string& out, BoxShadowTy t) {
  out += t == BoxShadowTy::Shadow ? "Shadow" : "ThemeColor";
}

void debug_fmt(std::string& out, BoxOverflow o) {
  out += o == BoxOverflow::Visible ? "Visible" : "Hidden";
}

// Fills in the light values first, then overwrites some for dark mode, and derives the selection
// colour last.
UiTheme UiTheme::for_mode(bool dark) {
  UiTheme t;
  t.ty = ThemeType::Light;
  t.pri_color = Color::rgba(25, 118, 210, 255);
  t.pri_dark = Color::rgba(13, 71, 161, 255);
  t.pri_light = Color::rgba(227, 242, 253, 255);
  t.shadow = Color::rgba(0, 0, 0, 100);
  t.base_color = {Color::rgba(255, 255, 255, 255), Color::rgba(0, 0, 0, 255)};
  t.error_color = Color::rgba(176, 0, 32, 255);
  t.last_bg = Color::rgba(255, 255, 255, 255);
  t.scrollbar = {Color::rgba(0, 0, 0, 128), Color::rgba(128, 128, 128, 32), 5.0f, 32.0f};
  t.text = TextStyle{};
  t.radius = BorderRadius::all(3.0f);
  // Whatever is not set again here is the same in both modes: the scrollbar, the radius and the
  // text style apart from its colour. The two primary shades trade brightness, pri_dark being the
  // pale one in this mode.
  if (dark) {
    t.ty = ThemeType::Dark;
    t.pri_color = Color::rgba(2, 119, 189, 255);
    t.pri_dark = Color::rgba(225, 245, 254, 255);
    t.pri_light = Color::rgba(1, 87, 155, 255);
    t.shadow = Color::rgba(255, 255, 255, 100);
    t.base_color = {Color::rgba(66, 66, 66, 255), Color::rgba(255, 255, 255, 255)};
    t.error_color = Color::rgba(224, 40, 32, 255);
    t.last_bg = Color::rgba(0, 0, 0, 255);
    t.text.color = Color::rgba(255, 255, 255, 255);
  }
  // Must follow the dark overrides, as it reads pri_color and base_color.bg. In light mode red is
  // 25 · 0.65 + 255 · 0.35 = 105.5, cut to 105, and the whole colour is (105, 165, 225). The alpha
  // of 180 replaces the blended one.
  t.text_selection =
      Color::from_u32(rgba_lerp(t.pri_color, t.base_color.bg, 0.35f)).with_alpha(180);
  return t;
}

uint32_t UiColor::resolve_with(const UiTheme& th) const {
  const Color fg = th.base_color.fg, bg = th.base_color.bg;
  switch (kind_) {
    case Kind::Fg:
      return fg.to_u32();
    case Kind::FgWithAlpha:
      return fg.with_alpha(alpha_).to_u32();
    case Kind::FgLerpBg:
      return rgba_lerp(fg, bg, t_);
    case Kind::Bg:
      return bg.to_u32();
    case Kind::BgWithAlpha:
      return bg.with_alpha(alpha_).to_u32();
    case Kind::BgLerpShadow:
      // The shadow's own alpha takes part: with the light theme and t = 0.5, opaque white and (0,
      // 0, 0, 100) give (127, 127, 127, 177).
      return rgba_lerp(bg, th.shadow, t_);
    case Kind::BgLerpShadowWithAlpha:
      // Same blend, but alpha_ replaces the mixed alpha.
      return Color::from_u32(rgba_lerp(bg, th.shadow, t_)).with_alpha(alpha_).to_u32();
    case Kind::Shadow:
      return th.shadow.to_u32();
    case Kind::Primary:
      return th.pri_color.to_u32();
    case Kind::PrimaryLerpFg:
      return rgba_lerp(th.pri_color, fg, t_);
    case Kind::Error:
      return th.error_color.to_u32();
    case Kind::LastBg:
      return th.last_bg.to_u32();
    case Kind::BgLerpFg:
      return rgba_lerp(bg, fg, t_);
    case Kind::LastBgLerpFg:
      return rgba_lerp(th.last_bg, fg, t_);
    case Kind::Pair:
      return (th.ty == ThemeType::Light ? c1_ : c2_).to_u32();
    case Kind::Val:
      return c1_.to_u32();
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
  return c1_.to_u32();
}

uint32_t UiColor::resolve(const UiContextMeta& meta) const {
  // Returning here keeps meta.theme() from being called for a literal colour. A
  // default-constructed UiColor also takes this path and yields 0.
  if (kind_ == Kind::Val) return c1_.to_u32();
  return resolve_with(meta.theme());
}

void UiColor::debug_fmt(std::string& out) const {
  // Indexed by the numeric value of the kind, so the order must match the enum, from Fg at 0 to
  // Val at 15. A new kind needs its name at the same position, or the lookup gives a wrong name or
  // runs past the end.
  static constexpr const char* kNames[] = {"Fg",
                                           "FgWithAlpha",
                                           "FgLerpBg",
                                           "Bg",
                                           "BgWithAlpha",
                                           "BgLerpShadow",
                                           "BgLerpShadowWithAlpha",
                                           "Shadow",
                                           "Primary",
                                           "PrimaryLerpFg",
                                           "Error",
                                           "LastBg",
                                           "BgLerpFg",
                                           "LastBgLerpFg",
                                           "Pair",
                                           "Val"};
  out += kNames[static_cast<uint8_t>(kind_)];
  // Prints just the arguments the kind uses, in the order its factory function takes them; a blend
  // of 0.5 and alpha 180 shows t first, then alpha.
  switch (kind_) {
    case Kind::FgWithAlpha:
    case Kind::BgWithAlpha:
      out += '(';
      orblib::write_debug(out, alpha_);
      out += ')';
      break;
    case Kind::FgLerpBg:
    case Kind::BgLerpShadow:
    case Kind::PrimaryLerpFg:
    case Kind::BgLerpFg:
    case Kind::LastBgLerpFg:
      out += '(';
      orblib::write_debug(out, t_);
      out += ')';
      break;
    case Kind::BgLerpShadowWithAlpha:
      out += '(';
      orblib::write_debug(out, t_);
      out += ", ";
      orblib::write_debug(out, alpha_);
      out += ')';
      break;
    case Kind::Pair:
      out += '(';
      orblib::write_debug(out, c1_);
      out += ", ";
      orblib::write_debug(out, c2_);
      out += ')';
      break;
    case Kind::Val:
      out += '(';
      orblib::write_debug(out, c1_);
      out += ')';
      break;
    // Plain roles such as Fg or Primary carry no arguments, so the name stands alone.
    default:
      break;
  }
}

}  // namespace orbgui
