#include "orbgui/text/layout/hit_test_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orbgui/text/layout/i_text_edit.h"
#include "orbgui/text/layout/text_paragraph.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// 10 px a character at 10 px per em: line height 15, paragraph spacing 2.5.
struct Sel {
  FakeShaper sh;
  TextParagraph p;
  explicit Sel(std::string text, float width = 1000,
               uint32_t max_line = TextParagraph::kUnlimited) {
    p.shaper = &sh;
    p.style.px_em = 10;
    p.selectable = true;
    p.text = std::move(text);
    p.max_line = max_line;
    p.fit_width(width);
  }
};

TEST(HitTest, LeftToRightLine) {
  Sel t("abc");
  struct Case {
    float x;
    uint32_t pos;
    bool start;
  };
  const Case cases[] = {
      {-5, 0, true}, {0, 0, true},   {4, 0, true},   {6, 1, false},  {10, 1, true},
      {14, 1, true}, {16, 2, false}, {29, 3, false}, {30, 3, false}, {500, 3, false},
  };
  for (const Case& c : cases) {
    const auto r = t.p.index_at(c.x, 1);
    EXPECT_EQ(r.pos, c.pos) << c.x;
    EXPECT_EQ(r.start, c.start) << c.x;
  }
  for (uint32_t i = 0; i <= 3; ++i) EXPECT_EQ(t.p.caret_point(i), (CaretPos{10.0f * i, 0})) << i;
}

TEST(HitTest, RightToLeftLineSwapsTheHalves) {
  Sel t("\u05d0\u05d1\u05d2", 30);  // three letters, right to left, 2 bytes each
  // Visual: gimel [0,10), bet [10,20), alef [20,30). Alef's right half answers alef itself.
  EXPECT_EQ(t.p.index_at(26, 0).pos, 0u);
  EXPECT_EQ(t.p.index_at(24, 0).pos, 2u);
  EXPECT_EQ(t.p.index_at(4, 0).pos, 6u);
  EXPECT_EQ(t.p.index_at(-3, 0).pos, 6u);
  EXPECT_EQ(t.p.caret_point(0).x, 30);
  EXPECT_EQ(t.p.caret_point(1).x, 30);  // inside a character: its start
  EXPECT_EQ(t.p.caret_point(2).x, 20);
  EXPECT_EQ(t.p.caret_point(6).x, 0);
}

const std::string kBidi = "abc \u05d0\u05d1\u05d2 123 \u0645\u0631\u062d\u0628\u0627 def";

// Every byte's caret x of a mixed line, and the hit test at both halves of every glyph.
TEST(HitTest, BidiCaretsAndHalves) {
  Sel t(kBidi);
  ASSERT_EQ(t.p.paras[0].c_xs.size(), 1u);
  const auto& xs = t.p.paras[0].c_xs[0];
  ASSERT_EQ(xs.size(), kBidi.size() + 1);
  std::string got;
  for (size_t i = 0; i <= kBidi.size(); ++i) got += fmt::format("{} ", xs[i]);
  // "abc " at 0..40; the right-to-left run "אבג 123 مرحبا" fills 40..170 with its digits
  // left to right inside it; " def" 170..210. A caret sits at its character's reading start.
  EXPECT_EQ(got,
            "0 10 20 30 170 170 160 160 150 150 140 100 110 120 100 90 90 80 80 70 70 60 60 50 "
            "50 170 180 190 200 210 ");
  // Glyph slots of 10 px, left to right: what the left and the right half answer.
  const uint32_t left_half[] = {0,  1,  2,  3,  25, 23, 21, 19, 17, 15, 11,
                                12, 13, 11, 10, 8,  6,  25, 26, 27, 28};
  const uint32_t right_half[] = {1,  2,  3,  4, 23, 21, 19, 17, 15, 14, 12,
                                 13, 14, 10, 8, 6,  4,  26, 27, 28, 29};
  for (size_t k = 0; k < 21; ++k) {
    EXPECT_EQ(t.p.index_at(10.0f * k + 3, 2).pos, left_half[k]) << "slot " << k;
    EXPECT_EQ(t.p.index_at(10.0f * k + 7, 2).pos, right_half[k]) << "slot " << k;
  }
  // One rectangle per visual run: "c " and alef are apart; the whole line is one.
  EXPECT_EQ(t.p.selection_rects(2, 6), (std::vector<SelRect>{{20, 0, 40}, {160, 0, 170}}));
  EXPECT_EQ(t.p.selection_rects(0, 29), (std::vector<SelRect>{{0, 0, 210}}));
  EXPECT_TRUE(t.p.selection_rects(5, 5).empty());
}

// Hit-testing at each caret x answers that position or one drawn at the same x.
TEST(HitTest, RandomMixedTextsAgreeWithTheCaretTable) {
  const char* pieces[] = {"a",      "b",      " ",      "1",       "2", "\u05d0", "\u05d1",
                          "\u0645", "\u0628", "\u4e2d", "e\u0301", ".", "fi"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    Sel t(s, 60);
    for (const SinglePara& para : t.p.paras) {
      for (size_t li = 0; li < para.lines.size(); ++li) {
        const auto& xs = para.c_xs[li];
        const ParaLine& l = para.lines[li];
        for (size_t k = 0; k < xs.size(); ++k) {
          const uint32_t pos = l.cluster + static_cast<uint32_t>(k);
          if (pos < s.size() && (static_cast<uint8_t>(s[pos]) & 0xC0) == 0x80) continue;
          // An over-wide line may start left of 0, where no point reaches.
          if (xs[k] < 0 || xs[k] > t.p.width) continue;
          const auto at = t.p.index_at(xs[k], l.top + 1);
          ASSERT_GE(at.pos, l.cluster) << orblib::to_debug(s);
          ASSERT_LE(at.pos, l.cluster + l.str_len) << orblib::to_debug(s);
          EXPECT_TRUE(at.pos == pos || xs[at.pos - l.cluster] == xs[k])
              << orblib::to_debug(s) << " byte " << pos << " answered " << at.pos;
        }
      }
    }
  }
}

// Right presses in a paragraph step through every grapheme boundary in logical order,
// backwards in a right-to-left paragraph.
TEST(HitTest, RightStepsLogicallyThroughGraphemes) {
  {
    Sel t(kBidi);
    std::vector<uint32_t> seen{0};
    uint32_t pos = 0;
    for (;;) {
      auto [moved, next] = t.p.move_caret(pos, 0, false);
      if (!moved) break;
      pos = next;
      seen.push_back(pos);
    }
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i <= kBidi.size(); ++i) {
      if (i == kBidi.size() || (static_cast<uint8_t>(kBidi[i]) & 0xC0) != 0x80) want.push_back(i);
    }
    EXPECT_EQ(seen, want);
  }
  {
    Sel t("\u05d0\u05d1 \u05d2");
    uint32_t pos = static_cast<uint32_t>(t.p.text.size());
    std::vector<uint32_t> seen;
    for (;;) {
      auto [moved, next] = t.p.move_caret(pos, 0, false);
      if (!moved) break;
      pos = next;
      seen.push_back(pos);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 4, 2, 0}));
  }
}

TEST(HitTest, LinesAndParagraphs) {
  // Lines "abc ", "def", then paragraph "xy": tops 0, 15, 32.5.
  Sel t("abc def\nxy", 45);
  EXPECT_EQ(t.p.index_at(5, -100).pos, 0u);     // above the first line: the first line
  EXPECT_EQ(t.p.index_at(500, 20).pos, 7u);     // right of "def": its end
  EXPECT_EQ(t.p.index_at(500, 1000).pos, 10u);  // below the last line: in the last line
  EXPECT_EQ(t.p.caret_point(5), (CaretPos{10, 15}));
  EXPECT_EQ(t.p.caret_point(100), (CaretPos{20, 32.5f}));
  EXPECT_EQ(t.p.locate(9), (std::pair<size_t, size_t>{1, 0}));
  // A range over two lines gives a rectangle on each.
  EXPECT_EQ(t.p.selection_rects(2, 6), (std::vector<SelRect>{{20, 0, 40}, {0, 15, 20}}));
  const CaretRect r = caret_rect(t.p.caret_point(1), 15);
  EXPECT_EQ(r.x, 9);
  EXPECT_EQ(r.width, 2);
}

TEST(HitTest, EmptyTextCaretFollowsAlignment) {
  struct Case {
    TextAlign align;
    float x;
  };
  for (const Case c :
       {Case{TextAlign::Start, 0}, Case{TextAlign::Center, 50}, Case{TextAlign::Right, 100}}) {
    FakeShaper sh;
    TextParagraph p;
    p.shaper = &sh;
    p.selectable = true;
    p.style.align = c.align;
    p.fit_width(100);
    EXPECT_EQ(p.caret_point(0).x, c.x);
    EXPECT_EQ(p.index_at(40, 0).pos, 0u);
  }
}

// A click below a text cut by its line limit, and queries at width 0, answer without
// reading past the laid-out lines.
TEST(HitTest, CutAndZeroWidthTextsAnswerWithinTheirLines) {
  Sel cut("one\ntwo\nthree\nfour", 1000, 2);
  EXPECT_EQ(cut.p.index_at(5, 500).pos, 4u);
  EXPECT_EQ(cut.p.index_at(500, 500).pos, 7u);
  EXPECT_EQ(cut.p.caret_point(12), (CaretPos{30, 17.5f}));
  EXPECT_EQ(cut.p.caret_point(100), (CaretPos{30, 17.5f}));
  auto [moved, pos] = cut.p.move_caret(5, 3, false);
  EXPECT_FALSE(moved);
  EXPECT_EQ(pos, 5u);

  Sel zero("abc\ndef", 0);
  EXPECT_EQ(zero.p.index_at(3, 3), (TextParagraph::IndexAt{0, false}));
  EXPECT_EQ(zero.p.caret_point(2), (CaretPos{0, 0}));
  EXPECT_TRUE(zero.p.selection_rects(0, 5).empty());
  EXPECT_FALSE(zero.p.move_caret(1, 2, false).first);
}

// A text shown as one truncated line: its own hit data serves the shown part, and the
// paragraph's lines in its band are dropped.
TEST(HitTest, TruncatedLineSelectionAndWords) {
  Sel full("abcdef ghi");
  Sel shown("abc");  // what the truncated line shows before its ellipsis
  const TruncatedLineHit trunc{&shown.p.paras[0].hits[0], 0, 15, 30, 3};
  EXPECT_EQ(full.p.selection_rects(1, 8, &trunc), (std::vector<SelRect>{{10, 0, 30}}));
  EXPECT_EQ(full.p.selection_rects(1, 8), (std::vector<SelRect>{{10, 0, 80}}));
  EXPECT_EQ(full.p.word_at_point(15, 5, &trunc), (std::pair<uint32_t, uint32_t>{0, 3}));
  EXPECT_EQ(full.p.word_at_point(15, 5), (std::pair<uint32_t, uint32_t>{0, 6}));
}

TEST(HitTest, NanAndInfinitePointsAnswerTheNearestEdge) {
  Sel t("abc\ndef");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(t.p.index_at(nan, nan).pos, 0u);
  EXPECT_EQ(t.p.index_at(inf, inf).pos, 7u);
  EXPECT_EQ(t.p.index_at(-inf, -inf).pos, 0u);
}

}  // namespace
}  // namespace orbgui
