#include "orbgui/text/edit/text_edit_history.h"

#include <gtest/gtest.h>

#include <string>

#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

// Types into a text at its end, one character at a time, recording as the editor does.
struct Typist {
  std::string text;
  TextEditHistory h{100};
  void type(std::string_view chars) {
    for (size_t i = 0; i < chars.size();) {
      size_t len = 1;
      while (i + len < chars.size() && (static_cast<uint8_t>(chars[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      const std::string c(chars.substr(i, len));
      h.record_insert(text.size(), c, {static_cast<uint32_t>(text.size()), std::nullopt});
      text += c;
      i += len;
    }
  }
  void backspace() {
    size_t p = text.size() - 1;
    h.record_delete(p, 1, text, {static_cast<uint32_t>(text.size()), std::nullopt});
    text.erase(p, 1);
  }
};

TEST(TextEditHistory, TypingMergesByWordAndScript) {
  Typist t;
  t.type("hello world");
  ASSERT_TRUE(t.h.undo(t.text));
  EXPECT_EQ(t.text, "hello ");
  ASSERT_TRUE(t.h.undo(t.text));
  EXPECT_EQ(t.text, "");
  EXPECT_FALSE(t.h.undo(t.text));

  Typist han;
  han.type("abc\u4e2d");
  han.h.close();
  EXPECT_EQ(han.h.ops.size(), 2u);

  // A pasted text holding a space joins the letter typed before it.
  Typist paste;
  paste.type("a");
  paste.h.record_insert(1, "b c", {1, std::nullopt});
  paste.h.close();
  EXPECT_EQ(paste.h.ops.size(), 1u);
  EXPECT_EQ(paste.h.ops[0].rec.content, "ab c");
}

TEST(TextEditHistory, DeletionsMergeInTextOrder) {
  Typist t;
  t.text = "abcdefg";
  for (int i = 0; i < 5; ++i) t.backspace();
  t.h.close();
  ASSERT_EQ(t.h.ops.size(), 1u);
  EXPECT_EQ(t.h.ops[0].rec.kind, TextEditRecord::Kind::Delete);
  EXPECT_EQ(t.h.ops[0].rec.content, "cdefg");
  auto back = t.h.undo(t.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(t.text, "abcdefg");
  EXPECT_EQ(back->state.caret, 7u);  // where the caret was before the first backspace

  std::string s = "abcdef";
  TextEditHistory fwd;
  for (int i = 0; i < 3; ++i) {
    fwd.record_delete(1, 1, s, {1, std::nullopt});
    s.erase(1, 1);
  }
  fwd.close();
  ASSERT_EQ(fwd.ops.size(), 1u);
  EXPECT_EQ(fwd.ops[0].rec.content, "bcd");
}

TEST(TextEditHistory, ReplaceNeverMerges) {
  Typist t;
  t.text = "abc";
  t.h.push({{TextEditRecord::Kind::Replace, 0, "x", "abc"}, {3, 0}});
  t.text = "x";
  t.type("y");
  t.h.close();
  ASSERT_EQ(t.h.ops.size(), 2u);
  EXPECT_EQ(t.h.ops[1].rec.kind, TextEditRecord::Kind::Insert);
  ASSERT_TRUE(t.h.undo(t.text));
  auto r = t.h.undo(t.text);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.text, "abc");
  EXPECT_EQ(r->state, (EditCaretState{3, 0}));
  EXPECT_EQ(t.h.redo(t.text), 1u);
  EXPECT_EQ(t.text, "x");
}

TEST(TextEditHistory, LimitsAndRedoDrops) {
  struct Case {
    size_t limit;
    size_t entries;
    size_t undos;
    size_t ops_after;  // after one more push and a close
    size_t tail_after;
  };
  // limit 3: four entries that never merge keep the last three.
  // limit 10 with ten entries and tail 5: eviction first (tail 4), then the five redo
  // entries go, and the new entry makes five.
  const Case cases[] = {{3, 3, 0, 3, 3}, {10, 10, 5, 5, 5}, {100, 4, 2, 3, 3}};
  for (const Case& c : cases) {
    TextEditHistory h(c.limit);
    std::string text;
    for (size_t i = 0; i < c.entries; ++i) {
      h.push({{TextEditRecord::Kind::Replace, text.size(), "x", ""}, {0, std::nullopt}});
      text += "x";
    }
    for (size_t i = 0; i < c.undos; ++i) ASSERT_TRUE(h.undo(text));
    h.push({{TextEditRecord::Kind::Replace, text.size(), "y", ""}, {0, std::nullopt}});
    h.close();
    EXPECT_EQ(h.ops.size(), c.ops_after) << c.limit;
    EXPECT_EQ(h.tail, c.tail_after) << c.limit;
  }
}

TEST(TextEditHistory, AMismatchedTextClearsTheHistory) {
  Typist t;
  t.type("abc");
  t.text = std::string(1, 'z');  // changed without a record
  EXPECT_FALSE(t.h.undo(t.text));
  EXPECT_EQ(t.text, "z");
  EXPECT_TRUE(t.h.ops.empty());
  EXPECT_EQ(t.h.tail, 0u);
  EXPECT_FALSE(t.h.redo(t.text));
}

}  // namespace
}  // namespace orbgui
