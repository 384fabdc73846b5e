#include "orbgui/text/edit/text_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace orbgui {
namespace {

// 10 px a character.
struct Line {
  FakeShaper sh;
  TextLine l;
  explicit Line(std::string text) {
    l.shaper = &sh;
    l.px_em = 10;
    l.text = std::move(text);
    text_reshape_after_edit(l);
  }
};

TEST(TextLine, EndsAndHalvesByDirection) {
  Line ltr("abc");
  Line rtl("\u05d0\u05d1\u05d2");
  struct Case {
    const TextLine* line;
    float x;
    size_t index;
  };
  const Case cases[] = {
      {&ltr.l, 0, 0},
      {&ltr.l, 30, 3},
      {&ltr.l, 99, 3},
      {&ltr.l, 4, 0},
      {&ltr.l, 6, 1},
      {&rtl.l, 0, 6},
      {&rtl.l, 30, 0},
      {&rtl.l, 99, 0},
      {&rtl.l, 4, 6},
      {&rtl.l, 6, 4},
      {&ltr.l, std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line->index_at_x(c.x).index, c.index) << c.x;
  EXPECT_EQ(rtl.l.x_of_index(0), 30);
  EXPECT_EQ(rtl.l.x_of_index(6), 0);
  EXPECT_EQ(ltr.l.x_of_index(2), 20);
  Line empty("");
  EXPECT_EQ(empty.l.index_at_x(5).index, 0u);
  EXPECT_EQ(empty.l.x_of_index(0), 0);
}

// On "abc אבג def" Right presses follow the run rules: into the right-to-left run at its
// visual left edge, through it backwards, out at its logical start; every press moves the
// caret 10 px right.
TEST(TextLine, RightPressesCrossRunsVisually) {
  Line t("abc \u05d0\u05d1\u05d2 def");
  ASSERT_TRUE(t.l.shape_res.bidi);
  std::vector<size_t> seen;
  std::vector<float> xs;
  size_t pos = 0;
  for (;;) {
    auto [moved, next] = t.l.move_caret(pos, 0, false);
    if (!moved) break;
    pos = next;
    seen.push_back(pos);
    xs.push_back(t.l.x_of_index(pos));
  }
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3, 4, 8, 6, 10, 11, 12, 13, 14}));
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(xs[i], 10.0f * (i + 1)) << i;
  std::vector<size_t> back;
  for (;;) {
    auto [moved, next] = t.l.move_caret(pos, 1, false);
    if (!moved) break;
    pos = next;
    back.push_back(pos);
  }
  EXPECT_EQ(back, (std::vector<size_t>{13, 12, 11, 10, 6, 8, 4, 3, 2, 1, 0}));
  // A click lands on the caret nearest to it, on either side of a direction change.
  for (float x = 1; x < 110; x += 2.5f) {
    if (std::fmod(x, 10.0f) == 5.0f) continue;
    const auto at = t.l.index_at_x(x);
    EXPECT_EQ(t.l.x_of_index(at.index), std::round(x / 10) * 10) << x;
  }
  EXPECT_EQ(t.l.move_caret(3, 2, false), (std::pair<bool, size_t>{false, 3}));
  EXPECT_EQ(t.l.move_caret(3, 4, false), (std::pair<bool, size_t>{true, 0}));
  EXPECT_EQ(t.l.move_caret(3, 5, false), (std::pair<bool, size_t>{true, 14}));
}

// On random mixed lines Right and Left presses end at the line's visual ends, on character
// boundaries, and every index a click gives is one too.
TEST(TextLine, RandomMixedLinesStayOnBoundaries) {
  const char* pieces[] = {"a",      "b",      " ",       "1", "\u05d0",
                          "\u05d1", "\u0645", "e\u0301", ".", "\u4e2d"};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    Line t(s);
    auto boundary = [&](size_t i) {
      return i == 0 || i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80;
    };
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      size_t pos = kind == 0 ? t.l.index_at_x(0).index : t.l.index_at_x(1e9f).index;
      size_t steps = 0;
      for (; steps < 4 * s.size() + 4; ++steps) {
        auto [moved, next] = t.l.move_caret(pos, kind, false);
        if (!moved) break;
        ASSERT_LE(next, s.size()) << s;
        ASSERT_TRUE(boundary(next)) << s << " " << next;
        pos = next;
      }
      EXPECT_LT(steps, 4 * s.size() + 4) << "no end: " << s;
    }
    for (float x = 0; x < t.l.width() + 10; x += 3.3f) {
      const size_t i = t.l.index_at_x(x).index;
      ASSERT_LE(i, s.size());
      EXPECT_TRUE(boundary(i)) << s << " x " << x;
    }
  }
}

TEST(TextLine, RangeXsOfAMixedSelection) {
  Line t("abc \u05d0\u05d1\u05d2 def");
  // "c " and alef: 20..40 in the first group, alef at 60..70 in the reversed one.
  const auto r = t.l.range_xs(2, 6);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (std::pair<float, float>{20, 40}));
  EXPECT_EQ(r[1], (std::pair<float, float>{60, 70}));
}

}  // namespace
}  // namespace orbgui
