#include "orbgui/text/edit/ed_state.h"

#include <gtest/gtest.h>

#include <string>

#include "orbgui/platform/key_code.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

using test::FakeClipboard;
using test::FakeEdOwner;

// A field of 10 px characters at 10 px per em in a 200 x 30 widget.
struct Field {
  FakeShaper sh;
  FakeEdOwner owner;
  FakeClipboard clip;
  EdState<TextLine> ed{owner, clip, 100};
  explicit Field(std::string text = "") {
    ed.ed.shaper = &sh;
    ed.ed.px_em = 10;
    ed.font_size = 10;
    ed.rect = {0, 0, 200, 30};
    ed.ed.text = std::move(text);
    text_reshape_after_edit(ed.ed);
    ed.caret_to(static_cast<uint32_t>(ed.ed.text.size()));
  }
  void key(std::string_view name, uint32_t shell = 0) {
    const uint8_t k = *key_code_from_name(name);
    ed.apply(text_edit_command_for_key_code(k, linux_edit_modifiers(k, shell)));
  }
};

TEST(EdState, TypingBackspaceAndUndo) {
  Field f;
  for (const char* c : {"h", "e", "l", "l", "o"}) f.ed.insert_text(c);
  EXPECT_EQ(f.ed.text(), "hello");
  EXPECT_EQ(f.ed.caret, 5u);
  for (int i = 0; i < 5; ++i) f.key("Backspace");
  EXPECT_EQ(f.ed.text(), "");
  f.key("KeyZ", modifier_bits::kControl);
  EXPECT_EQ(f.ed.text(), "hello");
  EXPECT_EQ(f.ed.caret, 5u);
  f.key("KeyZ", modifier_bits::kControl);
  EXPECT_EQ(f.ed.text(), "");
  f.key("KeyZ", modifier_bits::kControl | modifier_bits::kShift);
  EXPECT_EQ(f.ed.text(), "hello");
  EXPECT_EQ(f.owner.changes.back(), "hello");
}

TEST(EdState, GraphemesAreOneStepAndOneBackspace) {
  for (const std::string g :
       {"\U0001F44D\U0001F3FD", "\U0001F1EB\U0001F1F7", "e\u0301", "\u1100\u1161\u11A8"}) {
    Field f("a" + g + "b");
    f.ed.caret_to(1);
    f.key("ArrowRight");
    EXPECT_EQ(f.ed.caret, 1 + g.size()) << orblib::to_debug(g);
    f.key("Backspace");
    EXPECT_EQ(f.ed.text(), "ab") << orblib::to_debug(g);
  }
}

TEST(EdState, WordChordsAndSelection) {
  Field f("one two three");
  f.key("ArrowLeft", modifier_bits::kControl);
  EXPECT_EQ(f.ed.caret, 8u);
  f.key("ArrowLeft", modifier_bits::kControl | modifier_bits::kShift);
  EXPECT_EQ(f.ed.selection, 8u);
  EXPECT_EQ(f.ed.caret, 4u);
  f.key("Backspace");
  EXPECT_EQ(f.ed.text(), "one three");
  f.key("End");
  f.key("Backspace", modifier_bits::kControl);
  EXPECT_EQ(f.ed.text(), "one ");
  f.key("KeyA", modifier_bits::kControl);
  EXPECT_EQ(f.ed.selection, 0u);
  EXPECT_EQ(f.ed.caret, 4u);
  f.ed.insert_text("x");
  EXPECT_EQ(f.ed.text(), "x");
  ASSERT_EQ(f.ed.history.ops.back().rec.kind, TextEditRecord::Kind::Replace);
}

TEST(EdState, ClipboardAndInputCleanUp) {
  Field f("ab");
  f.clip.content = "x\ny\r\nz\u2028w";
  f.key("KeyV", modifier_bits::kControl);
  EXPECT_EQ(f.ed.text(), "abxyzw");
  // Invalid UTF-8 and NUL from another program are made valid and dropped.
  f.clip.content = std::string("q\0r\xff", 4);
  f.ed.paste();
  EXPECT_EQ(f.ed.text(), "abxyzwqr\uFFFD");

  // The area keeps line feeds.
  EXPECT_EQ(clean_edit_input("a\r\nb\u2029c\u2028", false), "a\nbc\u2028");

  Field g("hello");
  const size_t before = g.ed.history.ops.size();
  g.ed.cut_selection();  // nothing selected: nothing happens
  EXPECT_EQ(g.ed.text(), "hello");
  EXPECT_EQ(g.ed.history.ops.size(), before);
  EXPECT_FALSE(g.ed.history.merging);
  g.ed.select_range(1, 3, false);
  g.clip.connect_fails = true;
  g.key("KeyX", modifier_bits::kControl);
  g.clip.connect_fails = false;
  g.clip.op_fails = true;
  g.key("KeyC", modifier_bits::kControl);
  g.key("KeyV", modifier_bits::kControl);
  EXPECT_EQ(g.owner.notices, (std::vector<std::string>{"Cannot connect to clipboard",
                                                       "Operation failed", "Operation failed"}));
  EXPECT_EQ(g.ed.text(), "hello");
  g.clip.op_fails = false;
  g.key("KeyX", modifier_bits::kControl);
  EXPECT_EQ(g.clip.content, "el");
  EXPECT_EQ(g.ed.text(), "hlo");
  EXPECT_EQ(selected_slice("h\u00e9", 3, 2), "\u00e9");
  EXPECT_EQ(selected_slice("h\u00e9llo", 4, 2), "\u00e9l");
}

TEST(EdState, SelectAndDeleteNeedsCharacterBoundaries) {
  Field f("h\u00e9llo");
  EXPECT_FALSE(f.ed.select_and_delete(0, 2));  // inside é
  EXPECT_EQ(f.ed.text(), "h\u00e9llo");
  EXPECT_TRUE(f.ed.select_and_delete(1, 3));
  EXPECT_EQ(f.ed.text(), "hllo");
}

TEST(EdState, FieldGeometryAndScroll) {
  Field f;
  EXPECT_EQ(f.ed.content_rect(), (EdRect{5, 5, 195, 25}));
  f.ed.clear_button = true;
  // 0.9 of the content height, centred half a height from the right edge.
  EXPECT_EQ(f.ed.clear_button_rect(), (EdRect{176, 6, 194, 24}));
  EXPECT_EQ(f.ed.visible_rect().r, 174);
  f.ed.clear_button = false;
  f.ed.insert_text(std::string(30, 'a'));  // 300 px in a 190 px view
  EXPECT_EQ(f.ed.scroll_p.x, 300 - 190);
  f.ed.set_scroll(-50, 9);
  EXPECT_EQ(f.ed.scroll_p, (EdPoint{0, 0}));
  f.ed.set_scroll(1e9f, 0);
  EXPECT_EQ(f.ed.scroll_p.x, 110);
  f.key("Home");
  EXPECT_EQ(f.ed.caret, 0u);
  EXPECT_EQ(f.ed.scroll_p.x, 0);
  f.ed.rect.r = 400;  // wider: the scroll gives the empty space back
  f.ed.set_scroll(50, 0);
  f.ed.clamp_scroll();
  EXPECT_EQ(f.ed.scroll_p.x, 0);
}

// Handles take the selection's ends, swapped when that moves them less.
TEST(EdState, SelectionHandles) {
  Field f("abcdefgh");
  f.ed.select_range(2, 6, true);
  const EdPoint first = f.owner.handles[0];
  const EdPoint second = f.owner.handles[1];
  EXPECT_LT(first.x, second.x);
  EXPECT_EQ(first.y, 5 + 12);     // the caret rectangle's bottom: origin 5, line height 12
  f.ed.select_range(6, 3, true);  // the anchor now at the right: the handles keep their sides
  EXPECT_LT(f.owner.handles[0].x, f.owner.handles[1].x);
  EXPECT_EQ(f.owner.handles[1].x, second.x);
}

TEST(EdState, SelectionRangesAreLogical) {
  Field f("abcdef");
  f.owner.scale_ = 2;
  f.ed.select_range(1, 3, false);
  ASSERT_EQ(f.ed.selections.size(), 1u);
  EXPECT_EQ(f.ed.selections[0], (std::pair<float, float>{5, 15}));
}

TEST(EdState, InputMethodContext) {
  struct Case {
    std::string before;
    size_t start;
  };
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  const Case cases[] = {
      {"short text", 0},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh", 5},  // the word start 34 bytes back
      {std::string(400, 'x'), 400 - 256},
      {words, words.size() - 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ime_context_start(c.before), c.start) << c.before.size();
    EXPECT_LE(c.before.size() - ime_context_start(c.before), 256u);
  }
  Field f("hello");
  ASSERT_FALSE(f.owner.syncs.empty());
  EXPECT_EQ(f.owner.syncs.back().text, "hello");
  EXPECT_FALSE(f.owner.areas.empty());
  f.owner.status = 0;
  const size_t n = f.owner.areas.size();
  f.ed.post_text_input_area({});
  EXPECT_EQ(f.owner.areas.size(), n);
}

TEST(EdState, ClicksAndEnter) {
  Field f("hello world");
  // Widget x 5 is the text's origin.
  f.ed.apply(press_to_edit_command(0, 0, 5 + 32, 10));
  EXPECT_EQ(f.ed.caret, 3u);
  f.ed.apply(press_to_edit_command(1, 0, 5 + 72, 10));
  EXPECT_EQ(f.ed.selection, 6u);
  EXPECT_EQ(f.ed.caret, 11u);
  f.ed.apply(press_to_edit_command(0, edit_mods::kShift, 5 + 10, 10));
  EXPECT_EQ(f.ed.selection, 6u);
  EXPECT_EQ(f.ed.caret, 1u);
  f.key("Enter");
  EXPECT_EQ(f.owner.submitted, (std::vector<std::string>{"hello world"}));
  EXPECT_EQ(EdState<TextLine>::kStPlaceCaretAfterLayout, 1u);
}

// The text area over a paragraph: line feeds, vertical moves, Tab.
TEST(EdState, AreaOverAParagraph) {
  FakeShaper sh;
  FakeEdOwner owner;
  FakeClipboard clip;
  EdState<TextParagraph> ed(owner, clip);
  ed.ed.shaper = &sh;
  ed.ed.style.px_em = 10;
  ed.ed.selectable = true;
  ed.font_size = 10;
  ed.rect = {0, 0, 300, 200};
  ed.ed.fit_width(290);
  ed.insert_text("abc");
  ed.apply(TextEditEv::of(EditCmd::Enter));
  ed.insert_text("de");
  EXPECT_EQ(ed.text(), "abc\nde");
  ed.apply(TextEditEv::of(EditCmd::MoveCaret, move_kind::kUp));
  EXPECT_EQ(ed.caret, 2u);
  ed.apply(TextEditEv::of(EditCmd::Tab));
  EXPECT_EQ(ed.text(), "ab\tc\nde");
  ed.apply(TextEditEv::of(EditCmd::Undo));
  EXPECT_EQ(ed.text(), "abc\nde");
  // The caret is brought into view with half its height at least 16.
  ASSERT_FALSE(owner.into_view.empty());
  EXPECT_EQ(owner.into_view.back().height(), 32);
}

}  // namespace
}  // namespace orbgui
