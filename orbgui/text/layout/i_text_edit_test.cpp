#include "orbgui/text/layout/i_text_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbgui/text/layout/text_paragraph.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

TEST(ITextEdit, GraphemesAreOneStep) {
  const std::string cases[] = {"\U0001F44D\U0001F3FD", "\U0001F1EB\U0001F1F7", "e\u0301",
                               "\u1100\u1161\u11A8", "\r\n"};
  for (const std::string& g : cases) {
    const std::string s = "a" + g + "b";
    EXPECT_EQ(ITextEdit::next_pos(s, 1), 1 + g.size()) << orblib::to_debug(g);
    EXPECT_EQ(ITextEdit::prev_pos(s, 1 + g.size()), 1u) << orblib::to_debug(g);
    EXPECT_EQ(ITextEdit::prev_pos(s, s.size()), 1 + g.size()) << orblib::to_debug(g);
  }
  // A position inside a character is rounded down first.
  EXPECT_EQ(ITextEdit::next_pos("\u00e9x", 1), 2u);
  EXPECT_EQ(ITextEdit::prev_pos("ab", 0), 0u);
  EXPECT_EQ(ITextEdit::next_pos("ab", 2), 2u);
}

TEST(ITextEdit, PositionsPastTheEndAreClamped) {
  EXPECT_EQ(ITextEdit::prev_pos("abc", 10), 2u);
  EXPECT_EQ(ITextEdit::next_pos("abc", 10), 3u);
  EXPECT_EQ(ITextEdit::prev_word("ab cd", 99), 3u);
  EXPECT_EQ(ITextEdit::next_word("ab cd", 99), 5u);
}

TEST(ITextEdit, WordSteps) {
  const std::string s = "hello, world  42 ...";
  struct Case {
    size_t pos;
    size_t prev;
    size_t next;
  };
  const Case cases[] = {{0, 0, 5}, {3, 0, 5}, {5, 0, 12}, {7, 0, 12}, {12, 7, 16}, {20, 14, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(ITextEdit::prev_word(s, c.pos), c.prev) << c.pos;
    EXPECT_EQ(ITextEdit::next_word(s, c.pos), c.next) << c.pos;
  }
}

TEST(ITextEdit, WordUnderAPosition) {
  using R = std::optional<std::pair<size_t, size_t>>;
  struct Case {
    std::string text;
    size_t i;
    bool start;
    R want;
  };
  const Case cases[] = {
      {"hello world", 2, true, R{{0, 5}}},  // inside a word
      {"123  456", 3, true, R{{3, 5}}},     // number|spaces, start set: the spaces
      {"123  456", 3, false, R{{0, 3}}},    // start clear: the number
      {"hello world", 5, true, R{{0, 5}}},  // a letter's script holds the word
      {"abc123def", 4, true, R{{3, 6}}},    // letters and digits split a segment
      {"abc123def", 1, false, R{{0, 3}}},
      {"abc123def", 3, true, R{{3, 6}}},  // on the letter/digit edge: the start flag
      {"abc123def", 3, false, R{{0, 3}}},
      {"a  .b", 3, true, R{{3, 4}}},  // spaces|punctuation by the flag
      {"a  .b", 3, false, R{{1, 3}}},
      {"", 0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ITextEdit::word_at(c.text, c.i, c.start), c.want) << c.text << " at " << c.i;
  }
}

// 10 px a character, line height 15, paragraph spacing 2.5.
struct EditPara {
  FakeShaper sh;
  TextParagraph p;
  EditPara(std::string text, float width) {
    p.shaper = &sh;
    p.style.px_em = 10;
    p.selectable = true;
    p.text = std::move(text);
    p.fit_width(width);
  }
};

TEST(ParagraphCaret, VerticalMovesRememberTheX) {
  // Lines "abcdefgh", "ab", "abcdef", "abcdefgh".
  EditPara t("abcdefgh\nab\nabcdef\nabcdefgh", 1000);
  uint32_t pos = 6;  // x 60 on the first line
  std::vector<uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    pos = t.p.move_caret(pos, 3, false).second;
    seen.push_back(pos);
  }
  for (int i = 0; i < 3; ++i) {
    pos = t.p.move_caret(pos, 2, false).second;
    seen.push_back(pos);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{11, 18, 25, 18, 11, 6}));
  // Up from the first line does not move.
  EXPECT_EQ(t.p.move_caret(3, 2, false), (std::pair<bool, uint32_t>{false, 3}));
  EXPECT_EQ(t.p.move_caret(30, 3, false).first, false);
}

TEST(ParagraphCaret, DownOntoAWrappedLineStopsBeforeItsLastCharacter) {
  // "abc defgh" wraps as "abc " and "defgh" under the 80 px first paragraph.
  EditPara t("abcdefgh\nabc defgh", 85);
  const auto [moved, pos] = t.p.move_caret(8, 3, false);
  EXPECT_TRUE(moved);
  EXPECT_EQ(pos, 12u);  // before the space, not at the start of "defgh"
}

TEST(ParagraphCaret, PagesAndEnds) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line" + std::to_string(i % 10) + " ";
  EditPara t(text, 60);  // one word a line, 20 lines of 6 bytes
  t.p.last_ui_height = 10 * 15;
  EXPECT_EQ(t.p.move_caret(2, 7, false).second, 8u * 6 + 2);
  EXPECT_EQ(t.p.move_caret(8 * 6 + 2, 6, false).second, 2u);
  EXPECT_EQ(t.p.move_caret(7, 4, false).second, 0u);
  EXPECT_EQ(t.p.move_caret(7, 5, false).second, text.size());
  EditPara two("ab\ncd", 100);
  EXPECT_EQ(two.p.move_caret(4, 4, true).second, 3u);
  EXPECT_EQ(two.p.move_caret(0, 5, true).second, 2u);
  EXPECT_EQ(two.p.move_caret(0, 9, true), (std::pair<bool, uint32_t>{false, 0}));
}

TEST(ParagraphCaret, RightInARightToLeftParagraphGoesBack) {
  EditPara t("\u05d0\u05d1\u05d2", 100);
  EXPECT_EQ(t.p.move_caret(4, 0, false).second, 2u);
  EXPECT_EQ(t.p.move_caret(4, 1, false).second, 6u);
}

TEST(ParagraphCaret, WordAtPoint) {
  EditPara t("hello world", 1000);
  EXPECT_EQ(t.p.word_at_point(72, 3), (std::pair<uint32_t, uint32_t>{6, 11}));
  EXPECT_EQ(t.p.word_at_point(20, 3), (std::pair<uint32_t, uint32_t>{0, 5}));
}

}  // namespace
}  // namespace orbgui
