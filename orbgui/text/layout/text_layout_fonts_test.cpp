// Layout over the real fonts of the test fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/layout/text_layout_flow.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace orbgui {
namespace {

using test_support::FixtureShaper;
using test_support::shared_font_fixture;
using test_support::TestFontSystem;

TEST(TextLayoutFonts, MixedLineWidthIsTheHarfbuzzAdvance) {
  TestFontSystem ts(shared_font_fixture());
  FixtureShaper sh(ts);
  const FontProperties dejavu{FontFamily::named("DejaVu Sans")};
  TextLayoutFlow f;
  f.text = "abc אבג 123 مرحبا def";
  auto pass = TextLayoutFlow::begin_layout(f, sh, dejavu, 16, 0);
  TextLayoutFlow::layout(pass);
  ASSERT_EQ(f.lines.size(), 1u);
  // The same runs shaped directly.
  float want = 0;
  for (size_t i = 0; i < f.text.size();) {
    size_t j = i;
    while (j < f.text.size() && f.bd_lvs[j] == f.bd_lvs[i]) ++j;
    std::vector<uint8_t> lv(j - i, f.bd_lvs[i]);
    want += sh.shape(dejavu, std::string_view(f.text).substr(i, j - i), lv, 16).meta.total_width;
    i = j;
  }
  EXPECT_GT(want, 100.0f);
  EXPECT_FLOAT_EQ(f.lines[0].total_width, want);

  // Wrapped, the lines hold every byte and no line is wider than the width.
  pass = TextLayoutFlow::begin_layout(f, sh, dejavu, 16, 90);
  EXPECT_EQ(TextLayoutFlow::layout(pass), 0u);
  uint32_t bytes = 0;
  for (const auto& l : f.lines) {
    bytes += l.str_len;
    EXPECT_LE(l.total_width, 90.2f + 16.0f) << "only hanging spaces may pass the width";
  }
  EXPECT_EQ(bytes, f.text.size());
}

TEST(TextLayoutFonts, CjkBreaksBetweenIdeographsAndKeepsPunctuationRules) {
  TestFontSystem ts(shared_font_fixture());
  FixtureShaper sh(ts);
  TextParagraph p;
  p.shaper = &sh;
  p.style.font = FontProperties{FontFamily::named("WenQuanYi Micro Hei")};
  p.style.px_em = 16;
  p.text = "日本語のテキストを折り返す。次の「文」";
  // From three ideographs a line up, so that "「文」" fits on a line of its own.
  for (float w = 50; w <= 260; w += 13) {
    p.fit_width(w);
    std::vector<std::string> lines;
    for (const auto& l : p.paras[0].lines) lines.push_back(p.text.substr(l.cluster, l.str_len));
    ASSERT_GT(lines.size(), 0u);
    for (const auto& l : lines) {
      ASSERT_FALSE(l.empty()) << w;
      EXPECT_NE(l.rfind("。", 0), 0u) << "a line starts with 。 at " << w;
      EXPECT_NE(l.rfind("」", 0), 0u) << "a line starts with 」 at " << w;
      EXPECT_FALSE(l.size() >= 3 && l.substr(l.size() - 3) == "「")
          << "a line ends with 「 at " << w;
    }
    if (w < 200) {
      EXPECT_GT(lines.size(), 1u) << w;
    }
  }
}

}  // namespace
}  // namespace orbgui
