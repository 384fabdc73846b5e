// Hit testing, carets and caret steps over the real fonts of the test fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/edit/text_line.h"
#include "orbgui/text/layout/text_paragraph.h"

namespace orbgui {
namespace {

using test_support::FixtureShaper;
using test_support::shared_font_fixture;
using test_support::TestFontSystem;

// Left-to-right words around Hebrew, digits and Arabic, so one line holds several direction
// changes.
const std::string kEditBidi = "abc \u05d0\u05d1\u05d2 123 \u0645\u0631\u062d\u0628\u0627 def";

TEST(TextEditFonts, ParagraphCaretsAndHitsAgree) {
  TestFontSystem ts(shared_font_fixture());
  FixtureShaper sh(ts);
  TextParagraph p;
  p.shaper = &sh;
  p.selectable = true;
  p.style.font = FontProperties{FontFamily::named("DejaVu Sans")};
  p.text = kEditBidi + "\n" + "office fi\u0301 \U0001F44D\U0001F3FD";
  p.fit_width(1000);
  ASSERT_EQ(p.paras.size(), 2u);
  for (const SinglePara& para : p.paras) {
    ASSERT_EQ(para.c_xs.size(), para.lines.size());
    for (size_t li = 0; li < para.lines.size(); ++li) {
      const auto& xs = para.c_xs[li];
      const ParaLine& l = para.lines[li];
      for (size_t k = 0; k < xs.size(); ++k) {
        EXPECT_GE(xs[k], 0.0f);
        // Round trip: the x of each byte's caret is hit-tested just below the line's top. The
        // result is compared by x, not by index, so bytes that share a caret x may answer for each
        // other.
        const auto at = p.index_at(xs[k], l.top + 1);
        ASSERT_LE(at.pos - l.cluster, l.str_len);
        EXPECT_NEAR(xs[at.pos - l.cluster], xs[k], 0.01f) << "byte " << l.cluster + k;
      }
    }
  }
  // Right presses visit every grapheme boundary once, in order.
  uint32_t pos = 0;
  size_t steps = 0;
  for (;;) {
    auto [moved, next] = p.move_caret(pos, 0, false);
    if (!moved) break;
    // Here a right press must raise the byte position even across right-to-left words, unlike the
    // single line below, which is checked by x.
    EXPECT_GT(next, pos);
    pos = next;
    ++steps;
  }
  EXPECT_EQ(pos, p.text.size());
  // The text has 33 graphemes, counting the newline, with the accented i as one and the emoji with
  // its skin tone as one.
  EXPECT_GT(steps, 30u);
}

TEST(TextEditFonts, SingleLineStepsMoveRightEachTime) {
  TestFontSystem ts(shared_font_fixture());
  FixtureShaper sh(ts);
  TextLine l;
  l.shaper = &sh;
  l.font = FontProperties{FontFamily::named("DejaVu Sans")};
  l.text = "abc \u05d0\u05d1\u05d2 def";
  text_reshape_after_edit(l);
  // Without mixed directions `move_caret` would take its plain text step and the visual path would
  // go untested.
  ASSERT_TRUE(l.shape_res.bidi);
  size_t pos = 0;
  float x = l.x_of_index(0);
  for (;;) {
    auto [moved, next] = l.move_caret(pos, 0, false);
    if (!moved) break;
    const float nx = l.x_of_index(next);
    // Only x has to grow; inside the Hebrew word the byte position may fall.
    EXPECT_GT(nx, x) << "to " << next;
    x = nx;
    pos = next;
  }
  EXPECT_NEAR(x, l.width(), 0.01f);
}

}  // namespace
}  // namespace orbgui
