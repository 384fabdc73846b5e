// The selection hooks and theme-bound text styles of the text widgets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_styles.h"
#include "orbgui/ui/ui_text/ui_selectable.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

std::string ui_text_unit(std::string_view text, size_t pos, SelectUnit u) {
  const auto span = select_unit_in_text(text, static_cast<uint32_t>(pos), u);
  if (!span) return "<none>";
  return std::string(text.substr(span->first, span->second - span->first));
}

TEST(UiSelectable, WordAndLineUnits) {
  struct Case {
    std::string text;
    size_t pos;
    SelectUnit unit;
    std::string want;
  };
  const std::string kanji = "\u6f22\u5b57\u304b\u306a";  // 漢字かな, 3 bytes each
  const Case cases[] = {
      {"hello world", 6, SelectUnit::Word, "world"},
      {"hello world", 5, SelectUnit::Word, "hello"},   // the space: the Latin word before it
      {"hello world", 11, SelectUnit::Word, "world"},  // past the end: the word before
      {"abc123", 3, SelectUnit::Word, "123"},
      {"abc123", 2, SelectUnit::Word, "abc"},
      {"12+34 x", 1, SelectUnit::Word, "12+34"},
      {"a  b", 2, SelectUnit::Word, "<none>"},
      {"", 0, SelectUnit::Word, "<none>"},
      {kanji, 0, SelectUnit::Word, "\u6f22\u5b57"},
      {kanji, 6, SelectUnit::Word, "\u304b\u306a"},
      {kanji, 7, SelectUnit::Word, "\u304b\u306a"},  // inside a character: its start
      {"cafe\u0301 bar", 2, SelectUnit::Word, "cafe\u0301"},
      {"a\nbc\nd", 3, SelectUnit::Line, "bc"},
      {"a\nbc\nd", 0, SelectUnit::Line, "a"},
      {"a\n\nd", 2, SelectUnit::Line, "<none>"},
      {"a\u2028b\u2029c", 4, SelectUnit::Line, "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_text_unit(c.text, c.pos, c.unit), c.want)
        << orblib::to_debug(c.text) << " at " << c.pos;
  }
}

TEST(UiSelectable, UnitsOverAContentTree) {
  // "ab" [item] ("cd ef" [hidden] "gh"): positions ab=0..2, item=2, cd ef=3..8, gh=8..10.
  std::vector<SelContentPiece> inner;
  inner.push_back(SelContentPiece::run("cd ef"));
  inner.push_back({SelContentPiece::Kind::HiddenItem, {}, {}});
  inner.push_back(SelContentPiece::run("gh"));
  std::vector<SelContentPiece> content;
  content.push_back(SelContentPiece::run("ab"));
  content.push_back(SelContentPiece::item());
  content.push_back(SelContentPiece::group(std::move(inner)));
  using Span = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(select_unit_in(content, 1, SelectUnit::Word), (Span{{0, 2}}));
  EXPECT_EQ(select_unit_in(content, 7, SelectUnit::Word), (Span{{6, 8}}));
  EXPECT_EQ(select_unit_in(content, 9, SelectUnit::Word), (Span{{8, 10}}));
  EXPECT_EQ(select_unit_in(content, 4, SelectUnit::Line), (Span{{3, 8}}));
  EXPECT_EQ(select_unit_in(content, 11, SelectUnit::Word), std::nullopt);
  EXPECT_EQ(select_unit_in({}, 0, SelectUnit::Word), std::nullopt);
  // Deep nesting walks with its own stack.
  SelContentPiece deep = SelContentPiece::run("xyz");
  for (int i = 0; i < 2000; ++i) {
    SelContentPiece g{SelContentPiece::Kind::Group, {}, {}};
    g.children.push_back(std::move(deep));
    deep = std::move(g);
  }
  std::vector<SelContentPiece> one;
  one.push_back(std::move(deep));
  EXPECT_EQ(select_unit_in(one, 1, SelectUnit::Word), (Span{{0, 3}}));
}

TEST(UiSelectable, CaretWidthAndRectangle) {
  struct Case {
    float size;
    float scale;
    float width;
  };
  const Case cases[] = {
      {12, 2, 0.75f}, {12, 1, 1.0f}, {7, 1, 0.5f}, {8, 1, 0.5f}, {16, 1, 1.0f}, {4, 2, 0.25f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caret_width_for(c.size, c.scale), c.width) << c.size << " " << c.scale;
  }
  // Centred on x and snapped: at scale 2, x 10.3 − 0.375 → 19.85 px → 20 → 10.0 logical.
  const Rect r = selectable_caret_rect(10.3f, 1.0f, 12, 0.75f, 2);
  EXPECT_EQ(r.left, 10.0f);
  EXPECT_EQ(r.top, 2.0f);  // 1.75 × 2 = 3.5 rounds away from zero to 4
  EXPECT_EQ(r.right - r.left, 0.75f);
  EXPECT_EQ(r.bottom - r.top, 12.0f);
  const Rect neg = selectable_caret_rect(-0.5f, -0.25f, 12, 0, 1);
  EXPECT_EQ(neg.left, -1.0f);  // −1.0 exactly
  EXPECT_EQ(neg.top, -0.0f);
}

TEST(ThemeTextStyles, ValuesComeFromTheNearestTheme) {
  UiContextMeta meta;
  meta.view_scale.scale = 2;
  TextStyleUiColor primary{UiColor::primary()};
  EXPECT_EQ(primary.resolve_color(meta), Color::rgba(25, 118, 210, 255));
  EXPECT_TRUE(text_style_sets(primary, meta, TextProp::Color));
  EXPECT_FALSE(text_style_sets(primary, meta, TextProp::Align));
  EXPECT_EQ(primary.resolve_font_size(meta), 11.0f);
  EXPECT_EQ(primary.resolve_line_height_ratio(meta), 1.5f);
  EXPECT_EQ(primary.font_size_px(meta), 22.0f);
  EXPECT_EQ(primary.line_height(meta), 16.5f);
  EXPECT_EQ(primary.half_leading(meta), 2.75f);

  const TextStyleA unset{TextStyleA::kUnset};
  EXPECT_FALSE(text_style_sets(unset, meta, TextProp::Align));
  EXPECT_EQ(unset.resolve_align(meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(0xFF, meta), TextAlign::Start);
  EXPECT_EQ(align_or_theme(2, meta), TextAlign::Center);
  EXPECT_EQ(align_or_theme(77, meta), TextAlign::Start);

  const TextStylePair pair{TextStyleUiColor{UiColor::error()}, TextStyleA{1}};
  EXPECT_TRUE(text_style_sets(pair, meta, TextProp::Align));
  EXPECT_EQ(pair.resolve_align(meta), TextAlign::End);
  EXPECT_EQ(pair.resolve_color(meta), meta.theme().error_color);

  const TextStyleW bold{static_cast<uint8_t>(FontWeight::Bold)};
  EXPECT_EQ(bold.font_properties(meta).weight, FontWeight::Bold);
  EXPECT_EQ(TextStyleW{}.font_properties(meta).weight, meta.theme().text.font_weight);

  // The dark theme resolves the same style to its own primary colour; a boxed style follows.
  UiTheme dark = UiTheme::for_mode(true);
  dark.text.font_size = 14;
  meta.provide_theme(dark);
  BoxedTextStyle boxed(std::make_unique<TextStyleUiColor>(UiColor::primary()));
  EXPECT_EQ(boxed.resolve_color(meta), Color::from_u32(UiColor::primary().resolve_with(dark)));
  EXPECT_EQ(boxed.font_size_px(meta), 28.0f);
  const TextStyle snap = widget_style_snapshot(boxed, meta);
  TextStyle want = dark.text;
  want.color = Color::from_u32(UiColor::primary().resolve_with(dark));
  EXPECT_EQ(snap, want);
}

}  // namespace
}  // namespace orbgui
