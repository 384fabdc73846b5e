/*
 * Pins the colour arithmetic, the default light and dark themes, the resolution of UiColor kinds
 * and the limits of ViewScale. The resolution table computes many of its expected words with
 * rgba_lerp, which has its own test against literal numbers, so a change in the blending shows up
 * there and not in the table. Each test builds its own values, so they can run in any order.
 */
#include "orbgui/ui/theme/theme.h"

#include <gtest/gtest.h>

#include "orbgui/ui/ui_context/ui_context_meta.h"

namespace orbgui {
namespace {

Color c(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return Color::rgba(r, g, b, a);
}

TEST(ThemeTest, WordOrderIsRgbaLittleEndian) {
  // The lowest byte is red: 0x2e, then 0x7d green, 0x32 blue and 0xff alpha on top.
  Color x = Color::from_u32(0xff327d2e);
  EXPECT_EQ(x, c(0x2e, 0x7d, 0x32, 0xff));
  EXPECT_EQ(x.to_u32(), 0xff327d2eu);
}

TEST(ThemeTest, LerpTruncatesAndClampsChannels) {
  Color black = c(0, 0, 0, 255), white = c(255, 255, 255, 255);
  EXPECT_EQ(rgba_lerp(black, white, 0), black.to_u32());
  EXPECT_EQ(rgba_lerp(black, white, 1), white.to_u32());
  // Half of 255 is 127.5, and the expected 127 shows that the fraction is dropped, not rounded.
  EXPECT_EQ(rgba_lerp(black, white, 0.5f), c(127, 127, 127, 255).to_u32());
  // Factors above 1 extrapolate before the clamp: 0 + 255 × 2 = 510 becomes 255, and in the
  // reverse direction 255 − 255 × 2 = −255 becomes 0 instead of wrapping.
  EXPECT_EQ(rgba_lerp(black, white, 2.0f), c(255, 255, 255, 255).to_u32());
  EXPECT_EQ(rgba_lerp(white, black, 2.0f), c(0, 0, 0, 255).to_u32());
}

TEST(ThemeTest, DefaultsAndDerivedSelection) {
  UiTheme light = UiTheme::for_mode(false), dark = UiTheme::for_mode(true);
  EXPECT_EQ(light.text_selection, c(105, 165, 225, 180));
  EXPECT_EQ(dark.text_selection, c(24, 100, 145, 180));
  EXPECT_EQ(light.ty, ThemeType::Light);
  EXPECT_EQ(light.pri_color, c(25, 118, 210, 255));
  EXPECT_EQ(light.pri_dark, c(13, 71, 161, 255));
  EXPECT_EQ(light.pri_light, c(227, 242, 253, 255));
  EXPECT_EQ(light.shadow, c(0, 0, 0, 100));
  EXPECT_EQ(light.error_color, c(176, 0, 32, 255));
  // The extra parentheses are needed because the preprocessor does not group by braces: without
  // them the commas in the initializer would split the macro's arguments.
  EXPECT_EQ(light.scrollbar, (ScrollbarStyle{c(0, 0, 0, 128), c(128, 128, 128, 32), 5.0f, 32.0f}));
  EXPECT_EQ(light.radius, BorderRadius::all(3.0f));
  EXPECT_TRUE(light.text.family.is_sans());
  EXPECT_EQ(light.text.font_size, 11.0f);
  EXPECT_EQ(light.text.font_weight, FontWeight::Normal);
  EXPECT_EQ(light.text.line_height_ratio, 1.5f);
  EXPECT_EQ(light.text.para_spacing_ratio, 0.25f);
  EXPECT_EQ(light.text.color, c(0, 0, 0, 255));
  EXPECT_EQ(dark.ty, ThemeType::Dark);
  EXPECT_EQ(dark.pri_color, c(2, 119, 189, 255));
  EXPECT_EQ(dark.pri_dark, c(225, 245, 254, 255));
  EXPECT_EQ(dark.pri_light, c(1, 87, 155, 255));
  EXPECT_EQ(dark.shadow, c(255, 255, 255, 100));
  EXPECT_EQ(dark.base_color, (ContrastedColor{c(66, 66, 66, 255), c(255, 255, 255, 255)}));
  EXPECT_EQ(dark.error_color, c(224, 40, 32, 255));
  EXPECT_EQ(dark.last_bg, c(0, 0, 0, 255));
  EXPECT_EQ(dark.text.color, c(255, 255, 255, 255));
  // Scrollbar and radius do not depend on the mode, so the dark theme is compared with the light
  // one, whose literals are checked above.
  EXPECT_EQ(dark.scrollbar, light.scrollbar);
  EXPECT_EQ(dark.radius, light.radius);
}

TEST(ThemeTest, EveryColorKindResolves) {
  const UiTheme l = UiTheme::for_mode(false);
  const Color fg = l.base_color.fg, bg = l.base_color.bg;
  const Color lit = c(1, 2, 3, 4);
  struct Case {
    UiColor color;
    uint32_t want;
  };
  // Rows stand in the numeric order of the colour kinds, since the loop compares each kind with
  // its row index. A new kind needs its row at the matching position.
  const Case cases[] = {
      {UiColor::fg(), fg.to_u32()},
      {UiColor::fg_with_alpha(128), c(0, 0, 0, 128).to_u32()},
      {UiColor::fg_lerp_bg(0.5f), rgba_lerp(fg, bg, 0.5f)},
      {UiColor::bg(), bg.to_u32()},
      {UiColor::bg_with_alpha(7), bg.with_alpha(7).to_u32()},
      {UiColor::bg_lerp_shadow(0.25f), rgba_lerp(bg, l.shadow, 0.25f)},
      {UiColor::bg_lerp_shadow_with_alpha(0.9f, 0),
       Color::from_u32(rgba_lerp(bg, l.shadow, 0.9f)).with_alpha(0).to_u32()},
      {UiColor::shadow(), l.shadow.to_u32()},
      {UiColor::primary(), l.pri_color.to_u32()},
      {UiColor::primary_lerp_fg(0.3f), rgba_lerp(l.pri_color, fg, 0.3f)},
      {UiColor::error(), l.error_color.to_u32()},
      {UiColor::last_bg(), l.last_bg.to_u32()},
      {UiColor::bg_lerp_fg(0.1f), rgba_lerp(bg, fg, 0.1f)},
      {UiColor::last_bg_lerp_fg(0.1f), rgba_lerp(l.last_bg, fg, 0.1f)},
      {UiColor::pair(c(191, 107, 27, 255), c(255, 158, 10, 255)), c(191, 107, 27, 255).to_u32()},
      {UiColor::val(lit), lit.to_u32()},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(static_cast<size_t>(cases[k].color.kind()), k);
    // The debug text names the colour when a row fails, as the loop would otherwise report only
    // the shared source line.
    EXPECT_EQ(cases[k].color.resolve_with(l), cases[k].want) << orblib::to_debug(cases[k].color);
  }
  // Alpha is the top byte of the word, so the shift leaves alpha alone; the override must win over
  // the blended value.
  EXPECT_EQ(UiColor::bg_lerp_shadow_with_alpha(0.3f, 0).resolve_with(l) >> 24, 0u);
  // The table covers a pair under the light theme, which takes the first colour; the dark theme
  // must take the second.
  EXPECT_EQ(UiColor::pair(lit, c(9, 9, 9, 9)).resolve_with(UiTheme::for_mode(true)),
            c(9, 9, 9, 9).to_u32());
}

TEST(ThemeTest, ValNeedsNoThemeAndOthersUseTheNearest) {
  // No theme has been provided yet, so the first check passes only if a fixed colour resolves
  // without looking one up.
  UiContextMeta meta;
  EXPECT_EQ(UiColor::val(c(1, 2, 3, 4)).resolve(meta), c(1, 2, 3, 4).to_u32());
  meta.provide_theme(UiTheme::for_mode(true));
  EXPECT_EQ(UiColor::bg().resolve(meta), c(66, 66, 66, 255).to_u32());
}

// The default background is a fixed colour, the kind that resolves without a theme.
TEST(ThemeTest, BoxStyleDefaultDrawsNothing) {
  BoxStyle s;
  EXPECT_EQ(s.bg, UiColor::val(Color{}));
  EXPECT_EQ(s.radius, BorderRadius{});
  EXPECT_EQ(s.shadow.ty, BoxShadowTy::Shadow);
  EXPECT_EQ(s.shadow.shadow.color, c(0, 0, 0, 255));
  EXPECT_EQ(s.border.width, 0);
  EXPECT_EQ(s.overflow, BoxOverflow::Visible);
}

TEST(ViewScaleTest, ZoomAndFactorAreClampedAndScaleIsAtLeastOne) {
  ViewScale v = ViewScale::make(1000, 500, 2.0f);
  // The scale is zoom × system factor, so 2.2 from a factor of 2 means that a new view starts at
  // zoom 1.1. The width is then floor(1000 / 2.2) = 454.
  EXPECT_FLOAT_EQ(v.scale, 2.2f);
  EXPECT_EQ(v.width, std::floor(1000 / 2.2f));
  // Zoom is held between 0.1 and 10: 50 drops to 10 and 0.01 rises to 0.1. The system factor has
  // the same upper limit.
  v.set_zoom(50);
  EXPECT_EQ(v.ui_zoom, 10.0f);
  v.set_zoom(0.01f);
  EXPECT_FLOAT_EQ(v.ui_zoom, 0.1f);
  EXPECT_EQ(v.scale, 1.0f);  // 0.1 × 2 below 1
  v.set_system_factor(100);
  EXPECT_EQ(v.system_factor, 10.0f);
}

}  // namespace
}  // namespace orbgui
