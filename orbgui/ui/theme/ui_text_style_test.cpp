/*
 * Checks that a style without overrides takes its values from the provided theme, and that a style
 * with some overrides mixes them with the theme's remaining values.
 */
#include "orbgui/ui/theme/ui_text_style.h"

#include <gtest/gtest.h>

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// Overrides size and weight only, so its ratio and alignment must come from the theme.
class Bigger final : public UiTextStyle {
 public:
  void debug_fmt(std::string& out) const override { out += "Bigger"; }
  std::optional<float> font_size() const override { return 20.0f; }
  std::optional<FontWeight> font_weight() const override { return FontWeight::Bold; }
};

TEST(UiTextStyle, OverridesFallBackToTheNearestTheme) {
  UiContextMeta meta;
  UiTheme theme = UiTheme::for_mode(false);
  theme.text.font_size = 12;
  theme.text.line_height_ratio = 2;
  theme.text.family = FontFamily::named("Inter");
  meta.provide_theme(theme);
  meta.view_scale.scale = 2;

  UiTextStyleEmpty empty;
  EXPECT_EQ(orblib::to_debug(empty), "UiTextStyleEmpty");
  EXPECT_EQ(empty.resolve_font_size(meta), 12.0f);
  // The two 24s differ in origin: view scale 2 × size 12 here, line height ratio 2 × size 12
  // below.
  EXPECT_EQ(empty.font_size_px(meta), 24.0f);
  EXPECT_EQ(empty.line_height(meta), 24.0f);
  EXPECT_EQ(empty.half_leading(meta), 6.0f);
  EXPECT_EQ(empty.half_leading_at(meta, 10), 4.0f);
  // (10 × 2 − 8) / 2 = 6; the font size plays no part.
  EXPECT_EQ(empty.center_offset(meta, 8, 10), 6.0f);
  EXPECT_EQ(empty.font_properties(meta).family, FontFamily::named("Inter"));

  Bigger big;
  EXPECT_EQ(big.resolve_font_size(meta), 20.0f);
  // The style's own 20 times the theme's ratio of 2.
  EXPECT_EQ(big.line_height(meta), 40.0f);
  EXPECT_EQ(big.font_properties(meta).weight, FontWeight::Bold);
  EXPECT_EQ(big.resolve_align(meta), TextAlign::Start);
}

}  // namespace
}  // namespace orbgui
