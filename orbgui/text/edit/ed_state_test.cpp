/*
 * Drives the text editor against a fake shaper, owner and clipboard, and checks text, caret,
 * selection, undo history and callbacks. Input arrives by three routes: commands given to apply,
 * direct calls such as insert_text and preedit, and events given to ed_handle_event. The fakes
 * record what the editor sends out, so a test reads changes, submits, notices and syncs from them
 * afterwards. Carets and anchors are UTF-8 byte offsets, and the 10 px characters turn pixel
 * expectations into plain arithmetic. Field and SideEd shape, focus and place the caret in their
 * constructors, so a case starts from a known state. The later tables run the same input through a
 * one-line field and a paragraph area.
 */
#include "orbgui/text/edit/ed_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

#include "orbgui/platform/key_code.h"
#include "orbgui/text/edit/ed_event_handling.h"
#include "orbgui/text/edit/test_support/fake_ed_owner.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

using test::FakeClipboard;
using test::FakeEdOwner;

// A field of 10 px characters at 10 px per em in a 200 x 30 widget.
struct Field {
  // The fakes stand before the editor because it is built from owner and clip and keeps a pointer
  // to sh. Members are destroyed in reverse order, so the editor goes first. Pass a Field by
  // reference: a copy's shaper pointer would still lead to the first object's sh.
  FakeShaper sh;
  FakeEdOwner owner;
  FakeClipboard clip;
  EdState<TextLine> ed{owner, clip, 100};
  explicit Field(std::string text = "") {
    ed.ed.shaper = &sh;
    ed.ed.px_em = 10;
    ed.font_size = 10;
    ed.rect = {0, 0, 200, 30};
    // The text is assigned directly instead of typed, so it enters without an edit: an undo in a
    // test stops at this starting text. The direct assignment also means the shaping has to be
    // asked for by hand, before the caret is placed at the end.
    ed.ed.text = std::move(text);
    text_reshape_after_edit(ed.ed);
    ed.focus_gained();
    ed.caret_to(static_cast<uint32_t>(ed.ed.text.size()));
  }
  // Sends a key through the real name, key code and command mapping, so these tests cover the
  // Linux chords as well as the editing. The name must be known to key_code_from_name, as its
  // result is dereferenced unchecked.
  void key(std::string_view name, uint32_t shell = 0) {
    const uint8_t k = *key_code_from_name(name);
    ed.apply(text_edit_command_for_key_code(k, linux_edit_modifiers(k, shell)));
  }
};

TEST(EdState, TypingBackspaceAndUndo) {
  Field f;
  // Five separate insertions without a caret move between them merge into one undo group, and so
  // do the five Backspaces below. That is why one Control+Z brings back all of "hello" and a
  // second one removes it all.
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
  // Redo replays the typing group that the second undo took away. It also reports a change to the
  // owner, as a normal edit does.
  f.key("KeyZ", modifier_bits::kControl | modifier_bits::kShift);
  EXPECT_EQ(f.ed.text(), "hello");
  EXPECT_EQ(f.owner.changes.back(), "hello");
}

TEST(EdState, GraphemesAreOneStepAndOneBackspace) {
  // The clusters are an emoji with a skin tone (8 bytes), a flag of two regional indicators (8), a
  // letter with a combining accent (3) and a Hangul syllable of three jamo (9). With the flag, one
  // ArrowRight takes the caret from 1 to 9 and one Backspace removes all 8 bytes.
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
  // Shift leaves the anchor at 8, where the caret was, and moves the caret to the start of "two".
  // Backspace then deletes the range 4..8, which is "two " with its trailing space, and not a
  // single character.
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
  // Typing over a selection is recorded as one Replace, not as a deletion followed by an
  // insertion, so a single undo can restore the old text.
  ASSERT_EQ(f.ed.history.ops.back().rec.kind, TextEditRecord::Kind::Replace);
}

TEST(EdState, ClipboardAndInputCleanUp) {
  Field f("ab");
  f.clip.content = "x\ny\r\nz\u2028w";
  f.key("KeyV", modifier_bits::kControl);
  // A paste into the field inserts the clipboard's line breaks as they are; typed text
  // loses them.
  EXPECT_EQ(f.ed.text(), "abx\ny\r\nz\u2028w");
  f.ed.insert_text("1\n2\u2028");
  EXPECT_EQ(f.ed.text(), "abx\ny\r\nz\u2028w12");
  // The first undo takes back the typed "12" and the second the whole paste, so a paste does not
  // merge with typing that follows it.
  f.ed.undo();
  f.ed.undo();
  EXPECT_EQ(f.ed.text(), "ab") << "the paste is one undo step";
  f.ed.redo();
  f.ed.redo();
  // Invalid UTF-8 and NUL from another program are made valid and dropped.
  f.clip.content = std::string("q\0r\xff", 4);
  // The explicit length 4 above keeps the NUL in the string, where a plain literal would end at
  // "q". The NUL is dropped and the lone byte 0xFF, which cannot occur in UTF-8, becomes U+FFFD.
  f.ed.paste();
  EXPECT_EQ(f.ed.text(), "abx\ny\r\nz\u2028w12qr\uFFFD");

  // The area keeps line feeds.
  EXPECT_EQ(clean_edit_input("a\r\nb\u2029c\u2028", false), "a\nbc\u2028");

  Field g("hello");
  const size_t before = g.ed.history.ops.size();
  g.ed.cut_selection();  // nothing selected: nothing happens
  EXPECT_EQ(g.ed.text(), "hello");
  EXPECT_EQ(g.ed.history.ops.size(), before);
  // Even a cut that does nothing closes the open typing group, so text typed afterwards starts a
  // new undo step.
  EXPECT_FALSE(g.ed.history.merging);
  // Range 1..3 selects "el". The three failing commands below must leave both text and selection
  // alone: a cut that deleted before the clipboard had accepted the text would lose it. The last
  // cut works on this same selection.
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
  // The two offsets may come in either order, and one inside a character is moved back to its
  // start. In "hé", é covers bytes 1..3, so 3 and 2 become the range 1..3; in "héllo", 4 and 2
  // become 1..4, which is "él".
  EXPECT_EQ(selected_slice("h\u00e9", 3, 2), "\u00e9");
  EXPECT_EQ(selected_slice("h\u00e9llo", 4, 2), "\u00e9l");
}

TEST(EdState, SelectAndDeleteNeedsCharacterBoundaries) {
  Field f("h\u00e9llo");
  // A range that cuts through a character is refused as a whole, with false and an unchanged text,
  // instead of being moved to a boundary as selected_slice does.
  EXPECT_FALSE(f.ed.select_and_delete(0, 2));  // inside é
  EXPECT_EQ(f.ed.text(), "h\u00e9llo");
  EXPECT_TRUE(f.ed.select_and_delete(1, 3));
  EXPECT_EQ(f.ed.text(), "hllo");
}

TEST(EdState, FieldGeometryAndScroll) {
  Field f;
  // The content box is the widget inset by 5 px on each side, which leaves 190 x 20 px of the 200
  // x 30.
  EXPECT_EQ(f.ed.content_rect(), (EdRect{5, 5, 195, 25}));
  f.ed.clear_button = true;
  // 0.9 of the content height, centred half a height from the right edge.
  EXPECT_EQ(f.ed.clear_button_rect(), (EdRect{176, 6, 194, 24}));
  // With the button shown, the text's visible part ends 2 px before the button's left edge at 176,
  // so text does not run under it.
  EXPECT_EQ(f.ed.visible_rect().r, 174);
  f.ed.clear_button = false;
  f.ed.insert_text(std::string(30, 'a'));  // 300 px in a 190 px view
  EXPECT_EQ(f.ed.scroll_p.x, 300 - 190);
  // Scroll is clamped to 0..110 in x, the text width less the view width. In y it stays 0, because
  // the single 12 px line fits the 20 px box.
  f.ed.set_scroll(-50, 9);
  EXPECT_EQ(f.ed.scroll_p, (EdPoint{0, 0}));
  f.ed.set_scroll(1e9f, 0);
  EXPECT_EQ(f.ed.scroll_p.x, 110);
  f.key("Home");
  EXPECT_EQ(f.ed.caret, 0u);
  EXPECT_EQ(f.ed.scroll_p.x, 0);
  // The content box is now 390 px wide and the text 300 px, so the largest allowed scroll is 0 and
  // the requested 50 cannot remain.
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
  // Anchor 6 and caret 3 arrive in the opposite order from 2 and 6. Assigning handles by anchor
  // and caret would make them jump across each other; here the right one stays exactly at byte 6
  // and the left one moves from 2 to 3.
  f.ed.select_range(6, 3, true);  // the anchor now at the right: the handles keep their sides
  EXPECT_LT(f.owner.handles[0].x, f.owner.handles[1].x);
  EXPECT_EQ(f.owner.handles[1].x, second.x);
}

TEST(EdState, SelectionRangesAreLogical) {
  Field f("abcdef");
  f.owner.scale_ = 2;
  // Bytes 1..3 span 10 to 30 px from the text's origin. The stored ranges are divided by the
  // owner's scale of 2, which gives 5 to 15.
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
  // The context sent to an input method begins at a word start where one is suitable, and at most
  // 256 bytes before the caret. In the 39-byte case byte 5 leaves 34 bytes, while the next word
  // start would leave 29. A text of 400 bytes without a space is cut at 144.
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
  // Gaining focus in the constructor has already sent a text snapshot and a caret area to the
  // owner. Once the owner's status is 0, further areas are no longer passed on.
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
  // The first argument counts earlier presses, so 1 means a double press: x offset 72 falls in
  // "world" and selects 6..11. The Shift press after it keeps the anchor at 6 and moves just the
  // caret, to 1, which turns the selection around.
  f.ed.apply(press_to_edit_command(1, 0, 5 + 72, 10));
  EXPECT_EQ(f.ed.selection, 6u);
  EXPECT_EQ(f.ed.caret, 11u);
  f.ed.apply(press_to_edit_command(0, edit_mods::kShift, 5 + 10, 10));
  EXPECT_EQ(f.ed.selection, 6u);
  EXPECT_EQ(f.ed.caret, 1u);
  // Enter in the field submits the whole text, not the selected part, and inserts nothing.
  f.key("Enter");
  EXPECT_EQ(f.owner.submitted, (std::vector<std::string>{"hello world"}));
  EXPECT_EQ(EdState<TextLine>::kStPlaceCaretAfterLayout, 8u);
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
  // 290 is the widget width of 300 less the 5 px inset on both sides. The width has to be set by
  // hand, because the paragraph is laid out to it.
  ed.ed.fit_width(290);
  ed.insert_text("abc");
  ed.apply(TextEditEv::of(EditCmd::Enter));
  ed.insert_text("de");
  EXPECT_EQ(ed.text(), "abc\nde");
  // The caret is after "de", 20 px into the second line. Moving up keeps that x, which is byte 2
  // of "abc" and not the line's end.
  ed.apply(TextEditEv::of(EditCmd::MoveCaret, move_kind::kUp));
  EXPECT_EQ(ed.caret, 2u);
  EXPECT_FALSE(ed.apply(TextEditEv::of(EditCmd::Tab)));  // handed back without accept_tab
  EXPECT_EQ(ed.text(), "abc\nde");
  ed.accept_tab = true;
  EXPECT_TRUE(ed.apply(TextEditEv::of(EditCmd::Tab)));
  EXPECT_EQ(ed.text(), "ab\tc\nde");
  ed.apply(TextEditEv::of(EditCmd::Undo));
  EXPECT_EQ(ed.text(), "abc\nde");
  // The caret is brought into view with half its height at least 16.
  ASSERT_FALSE(owner.into_view.empty());
  // Half the 12 px line height is 6, which the minimum raises to 16, so the rectangle is 32 px
  // high.
  EXPECT_EQ(owner.into_view.back().height(), 32);
}

}  // namespace
}  // namespace orbgui

namespace orbgui {
namespace {

using test::FakeClipboard;
using test::FakeEdOwner;

using EdCheck = std::function<void(Field&)>;

// Editing-core edge cases: each case drives a fresh "hello world" field (caret at the end,
// focused) and checks what must hold afterwards.
TEST(EdStateCore, EdgeCases) {
  struct Case {
    const char* name;
    EdCheck run;
  };
  const Case cases[] = {
      {"an equal pixel position keeps the blink phase",
       [](Field& f) {
         // The blink period is 500000 clock units, so a step of 600000 passes one switch and hides
         // the caret. Setting the caret to where it already is must not touch the phase, or
         // repeated updates at one place would keep a blinking caret from ever going dark.
         f.owner.clock += 600000;
         ASSERT_TRUE(f.ed.blink_tick());  // hidden now
         const uint64_t next = f.ed.caret_switch;
         f.owner.clock += 10;
         f.ed.set_caret(f.ed.caret);
         EXPECT_EQ(f.ed.caret_switch, next);
         EXPECT_FALSE(f.ed.st & EdState<TextLine>::kStCaretShown);
         f.ed.set_caret(0);  // a move shows the caret and restarts the period
         EXPECT_TRUE(f.ed.st & EdState<TextLine>::kStCaretShown);
         EXPECT_EQ(f.ed.caret_switch, f.owner.clock + 500000);
       }},
      {"no blink while a selection exists",
       [](Field& f) {
         f.ed.select_range(0, 5, false);
         f.owner.clock += 10'000'000;
         EXPECT_FALSE(f.ed.blink_tick());
         EXPECT_FALSE(f.ed.caret_shown());
       }},
      {"an empty preedit without a composition changes nothing",
       [](Field& f) {
         const int marks = f.owner.marks;
         const size_t ops = f.ed.history.ops.size();
         // Input methods may send an empty preedit when nothing is being composed. Treating it as
         // an edit would add an undo step and a redraw request for no change.
         f.ed.preedit("", 0, 0);
         EXPECT_EQ(f.ed.text(), "hello world");
         EXPECT_EQ(f.owner.marks, marks);
         EXPECT_EQ(f.ed.history.ops.size(), ops);
         EXPECT_FALSE(f.ed.composing);
       }},
      {"a composition over a selection is two undo steps",
       [](Field& f) {
         // Starts from an empty history so that the two undos below count just the deleted
         // selection and the composition.
         f.ed.history.clear();
         f.ed.select_range(0, 5, false);
         // The first preedit deletes the selected "hello" as its own undo step. Cursors are byte
         // offsets in the preedit text, so 3 is the end of one kana and 9 the end of three. Later
         // preedits replace the marked text in place and record nothing.
         f.ed.preedit("\u306b", 3, 3);
         f.ed.preedit("\u306b\u307b\u3093", 9, 9);
         EXPECT_EQ(f.ed.text(), "\u306b\u307b\u3093 world");
         EXPECT_EQ(f.ed.caret, 9u);
         EXPECT_FALSE(f.ed.selection);
         EXPECT_TRUE(f.owner.changes.empty());
         f.ed.preedit("\u65e5\u672c", 6, 6);
         // The change callback and the history entry come when the composition ends, so the owner
         // sees the final text once and none of the intermediate spellings. The input method is
         // reset once as well.
         EXPECT_TRUE(f.ed.end_composition());
         EXPECT_EQ(f.ed.text(), "\u65e5\u672c world");
         EXPECT_EQ(f.owner.changes, (std::vector<std::string>{"\u65e5\u672c world"}));
         EXPECT_EQ(f.owner.ime_resets, 1);
         f.ed.undo();
         EXPECT_EQ(f.ed.text(), " world");
         f.ed.undo();
         EXPECT_EQ(f.ed.text(), "hello world");
         EXPECT_EQ(f.ed.selection, 0u);
         EXPECT_EQ(f.ed.caret, 5u);
       }},
      {"a composition after a press is one undo step",
       [](Field& f) {
         f.ed.insert_text("!");  // open typing group the press must seal
         // x offset 50 is byte 5. Without sealing the group at this press, the undo at the end
         // would take back the "!" together with the composition.
         f.ed.apply(TextEditEv::at(EditCmd::CaretAt, 5 + 50, 10));
         ASSERT_EQ(f.ed.caret, 5u);
         f.ed.preedit("\u306b\u307b", 6, 6);
         f.ed.end_composition();  // the next press ends it
         f.ed.apply(TextEditEv::at(EditCmd::CaretAt, 5, 10));
         EXPECT_EQ(f.ed.text(), "hello\u306b\u307b world!");
         f.ed.undo();
         EXPECT_EQ(f.ed.text(), "hello world!");
       }},
      {"an empty preedit cancels the composition",
       [](Field& f) {
         f.ed.preedit("ab", 1, 1);
         // The text has 11 bytes and the preedit cursor is 1, so the caret stands inside the
         // preedit, at 12.
         EXPECT_EQ(f.ed.caret, 12u);
         f.ed.preedit("", 0, 0);
         EXPECT_EQ(f.ed.text(), "hello world");
         EXPECT_FALSE(f.ed.composing);
         EXPECT_FALSE(f.ed.end_composition());
         EXPECT_TRUE(f.owner.changes.empty());
       }},
      {"\"\\n\" commits: on_commit, nothing inserted",
       [](Field& f) {
         EXPECT_TRUE(f.ed.commit_text("\n"));
         EXPECT_EQ(f.ed.text(), "hello world");
         EXPECT_EQ(f.owner.submitted, (std::vector<std::string>{"hello world"}));
       }},
      {"U+0009 and two letters insert, then tab",
       [](Field& f) {
         f.ed.accept_tab = true;
         // Printable characters are inserted first and the control character is carried out
         // afterwards as a command, so the tab lands behind "ab" although it came first. The
         // return value is that of the command: below, "cd" is inserted but the refused tab makes
         // the result false.
         EXPECT_TRUE(f.ed.commit_text("\tab"));
         EXPECT_EQ(f.ed.text(), "hello worldab\t");
         f.ed.accept_tab = false;
         EXPECT_FALSE(f.ed.commit_text("\tcd"));  // the tab goes back to the ancestors
         EXPECT_EQ(f.ed.text(), "hello worldab\tcd");
       }},
      {"the last control character wins",
       [](Field& f) {
         // Of several control characters just the final one is carried out: here the Backspace
         // runs and the line feed submits nothing. In the next commit the Delete removes the "h",
         // while a Backspace at offset 0 would have done nothing.
         f.ed.commit_text("\n\x08");
         EXPECT_EQ(f.ed.text(), "hello worl");
         EXPECT_TRUE(f.owner.submitted.empty());
         f.ed.caret_to(0);
         f.ed.commit_text("\x08\x7f");
         EXPECT_EQ(f.ed.text(), "ello worl");
       }},
      {"a stale text-input op is dropped and the snapshot re-sent",
       [](Field& f) {
         const size_t sent = f.owner.syncs.size();
         // The op carries the text its sender believed to be in the field. A mismatch means
         // offsets 6 and 11 refer to another text, so the edit is dropped, but the version 7 is
         // still taken over and the current text is sent back. With a matching text the same op
         // replaces "world".
         TextInputOp op{TextInputOp::Kind::ReplaceRange, 7, 0, 0, "hello wXrld", 6, 11, "there"};
         f.ed.text_input_op(op);
         EXPECT_EQ(f.ed.text(), "hello world");
         EXPECT_EQ(f.owner.syncs.size(), sent + 1);
         EXPECT_EQ(f.ed.sync_st.ver, 7u);
         op.text = "hello world";
         f.ed.text_input_op(op);
         EXPECT_EQ(f.ed.text(), "hello there");
         EXPECT_EQ(f.owner.changes.back(), "hello there");
       }},
      {"paste with no text changes nothing",
       [](Field& f) {
         f.clip.content.clear();
         f.ed.insert_text("!");
         // An empty clipboard gives no notice, since it is not a failure, yet the typing group
         // opened by "!" is closed as in a paste that inserts.
         f.ed.paste();
         EXPECT_EQ(f.ed.text(), "hello world!");
         EXPECT_TRUE(f.owner.notices.empty());
         EXPECT_FALSE(f.ed.history.merging);
       }},
      {"a new text puts the caret at its end, once with Props",
       [](Field& f) {
         f.ed.caret_to(2);
         // Replacing the text from outside is still an undoable edit, but it is reported as coming
         // from Props so that an owner can tell it from the user's typing. The flag leaves the
         // final caret placement until after layout.
         f.ed.apply_new_text("abc");
         EXPECT_EQ(f.ed.caret, 3u);
         EXPECT_TRUE(f.ed.st & EdState<TextLine>::kStPlaceCaretAfterLayout);
         EXPECT_EQ(f.owner.change_froms, (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Props}));
         f.ed.undo();
         EXPECT_EQ(f.ed.text(), "hello world");
       }},
      {"clear all is one undo step",
       [](Field& f) {
         f.ed.preedit("x", 1, 1);
         // Clearing drops the composition without committing it first, which would fire a second
         // change callback. The single history entry therefore holds the text with the "x" in it,
         // and undo brings that back.
         f.ed.clear_all();
         EXPECT_EQ(f.ed.text(), "");
         EXPECT_FALSE(f.ed.composing);
         EXPECT_EQ(f.owner.change_froms, (std::vector<TextOnChangeFrom>{TextOnChangeFrom::Edit}));
         f.ed.undo();  // the dropped composition's text was never recorded apart
         EXPECT_EQ(f.ed.text(), "hello worldx");
       }},
      {"focus loss ends the composition and stops the blink",
       [](Field& f) {
         f.ed.preedit("\u306b", 3, 3);
         f.ed.focus_lost();
         EXPECT_EQ(f.ed.text(), "hello world\u306b");
         // UINT64_MAX puts the next switch beyond any clock value, which is how the blink is
         // stopped without a separate flag.
         EXPECT_EQ(f.ed.caret_switch, UINT64_MAX);
         EXPECT_FALSE(f.ed.sync_st.ver);
         EXPECT_FALSE(f.ed.focused());
         f.owner.clock += 10'000'000;
         EXPECT_FALSE(f.ed.blink_tick());
       }},
      {"the focus check drops a focus the node has not",
       [](Field& f) {
         f.ed.focus_check(false);
         EXPECT_FALSE(f.ed.focused());
         EXPECT_EQ(f.owner.focus_requests, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f("hello world");
    // The constructor's callbacks are cleared so a case can compare whole lists. Syncs, marks and
    // history are not cleared, so cases that look at those take a count first.
    f.owner.changes.clear();
    f.owner.change_froms.clear();
    c.run(f);
  }
}

// Offsets from the input method are never used to slice: ops past the text or inside a
// character are dropped, preedit cursors moved back to a boundary.
TEST(EdStateCore, InputMethodOffsetsFromOutside) {
  using K = TextInputOp::Kind;
  struct OpCase {
    TextInputOp op;
    std::string text;
  };
  const std::string t = "h\u00e9llo";  // é is bytes 1..3
  // For ReplaceRange and SetMarkedText the op's text is a snapshot that must equal the field's
  // text. For InsertText it is the text to insert, and DeleteBackward ignores it, which is why
  // "zz" does not stop the deletion.
  const OpCase ops[] = {
      {{K::ReplaceRange, 1, 0, 0, t, 0, 99, "x"}, t},                // end past the text
      {{K::ReplaceRange, 1, 0, 0, t, 2, 3, "x"}, t},                 // inside é
      {{K::ReplaceRange, 1, 0, 0, t, 1, 3, "e"}, "hello"},           // on boundaries
      {{K::SetMarkedText, 1, 0, 0, t, 0, 0, "x"}, t + "x"},          // nothing marked
      {{K::SetMarkedText, 1, 0, 99, t, 0, 0, "x"}, t},               // stale: 99 marked
      {{K::InsertText, 1, 0, 0, "\u00e9", 0, 0, ""}, t + "\u00e9"},  // no check
      {{K::DeleteBackward, 1, 5, 5, "zz", 0, 0, ""}, "h\u00e9ll"},   // no check
      {{K::Unmark, 1, 0, 0, t, 0, 0, ""}, t},
  };
  for (const OpCase& c : ops) {
    Field f(t);
    f.ed.text_input_op(c.op);
    EXPECT_EQ(f.ed.text(), c.text) << static_cast<int>(c.op.kind) << " " << c.op.b;
  }
  // A marked length larger than the text before it.
  Field m(t);
  TextInputOp set{K::SetMarkedText, 1, 0, 0, t, 0, 0, "ab"};
  m.ed.text_input_op(set);
  ASSERT_EQ(m.ed.marked_len, 2u);
  // The snapshot has to follow each successful edit, or the next op would be dropped as stale and
  // the replacement would not be exercised.
  set.text = m.ed.text();
  set.marked_len = 2;
  set.with = "c";
  m.ed.text_input_op(set);  // replaces the marked "ab"
  EXPECT_EQ(m.ed.text(), t + "c");
  // Both sides are set to 999 so that the op passes the comparison of marked lengths. What stops
  // it then is the range: 999 bytes cannot lie before a caret at byte 7, and subtracting them
  // would wrap around.
  m.ed.marked_len = 999;
  set.marked_len = 999;
  set.text = m.ed.text();
  m.ed.text_input_op(set);
  EXPECT_EQ(m.ed.text(), t + "c");

  struct CursorCase {
    size_t a, b;
    uint32_t caret;
  };
  // Each end is limited to the 6 preedit bytes, moved back to a character start and put in order.
  // For 4 and 2 that gives 3 and 0, stored as 0..3 with the caret at 6 + 3. An offset of 1 falls
  // back to 0.
  const CursorCase cursors[] = {{99, 99, 6 + 6}, {1, 1, 6}, {4, 2, 6 + 3}, {0, 0, 6}};
  for (const CursorCase& c : cursors) {
    Field f(t);
    f.ed.preedit("\u306b\u307b", c.a, c.b);  // two 3-byte characters after the 6-byte text
    EXPECT_EQ(f.ed.caret, c.caret) << c.a;
    EXPECT_TRUE(is_char_boundary(f.ed.text(), f.ed.composing->cursor.second)) << c.a;
    EXPECT_LE(f.ed.composing->cursor.first, f.ed.composing->cursor.second);
  }
  // A 4,096-character preedit, then Backspace and Delete over clusters never split UTF-8.
  Field big("a\U0001F44D\U0001F3FDe\u0301");
  big.ed.preedit(std::string(4096 * 3 / 3, 'x'), 5000, 5000);
  EXPECT_EQ(big.ed.caret, big.ed.text().size());
  big.ed.preedit("", 0, 0);
  big.ed.caret_to(1);
  // Delete removes the emoji with its skin tone, 8 bytes, in one step. The Backspace below
  // likewise removes "e" and its accent together, so no combining mark is left on the "a".
  big.ed.apply(TextEditEv::of(EditCmd::DeleteForward));
  EXPECT_EQ(big.ed.text(), "ae\u0301");
  big.ed.apply(TextEditEv::of(EditCmd::MoveCaret, move_kind::kEnd));
  big.ed.apply(TextEditEv::of(EditCmd::DeleteBackward));
  EXPECT_EQ(big.ed.text(), "a");
}

// Editor commands in the field and the area side by side: text, caret, selection, callbacks
// and whether the event was consumed.
struct EdOutcome {
  std::string text;
  uint32_t caret;
  std::optional<uint32_t> anchor;
  size_t changes;
  size_t submits;
  int focus_given_up;
  bool consumed;
  friend bool operator==(const EdOutcome&, const EdOutcome&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. An unset
// anchor prints as -1, which no byte offset can be.
void PrintTo(const EdOutcome& o, std::ostream* os) {
  *os << orblib::to_debug(o.text) << " caret " << o.caret << " anchor "
      << (o.anchor ? static_cast<int>(*o.anchor) : -1) << " changes " << o.changes << " submits "
      << o.submits << " blur " << o.focus_given_up << " consumed " << o.consumed;
}

template <class T>
struct SideEd {
  FakeShaper sh;
  FakeEdOwner owner;
  FakeClipboard clip;
  EdState<T> ed{owner, clip};
  explicit SideEd(std::string text) {
    ed.ed.shaper = &sh;
    ed.font_size = 10;
    ed.rect = {0, 0, 300, 100};
    if constexpr (std::is_same_v<T, TextLine>) {
      ed.ed.px_em = 10;
    } else {
      ed.ed.style.px_em = 10;
      ed.ed.selectable = true;
      ed.ed.fit_width(290);
    }
    EdText<T>::text(ed.ed) = std::move(text);
    EdText<T>::reshape(ed.ed);
    ed.focus_gained();
    ed.caret_to(static_cast<uint32_t>(ed.text().size()));
    owner.changes.clear();
  }
  EdOutcome run(const std::vector<TextEditEv>& evs) {
    bool consumed = false;
    // The result keeps the consumed flag of the last event alone, so put the event whose handling
    // matters at the end of a sequence.
    for (const TextEditEv& e : evs) consumed = ed.apply(e);
    return {ed.text(),
            ed.caret,
            ed.selection,
            owner.changes.size(),
            owner.submitted.size(),
            owner.focus_given_up,
            consumed};
  }
};

TEST(EdStateCore, CommandTableFieldAndArea) {
  using E = TextEditEv;
  const E tab = E::of(EditCmd::Tab);
  struct Case {
    const char* name;
    std::vector<E> evs;
    EdOutcome field;
    EdOutcome area;
  };
  // Expected values are text, caret, anchor, changes, submits, focus given up and consumed. In the
  // case of two leftward extensions the selection is 3..5, and Left goes to 2, not to the
  // selection's edge at 3. In the last case the move separates the deletions, so undo restores
  // just the "e", and that undo is itself the fourth change.
  const Case cases[] = {
      {"Tab without accept_tab is handed back",
       {tab},
       {"hello", 5, {}, 0, 0, 0, false},
       {"hello", 5, {}, 0, 0, 0, false}},
      {"Enter: the field commits, the area without on_commit breaks the line",
       {E::of(EditCmd::Enter)},
       {"hello", 5, {}, 0, 1, 0, true},
       {"hello\n", 6, {}, 1, 0, 0, true}},
      {"Escape gives up the focus",
       {E::of(EditCmd::Escape)},
       {"hello", 5, {}, 0, 0, 1, true},
       {"hello", 5, {}, 0, 0, 1, true}},
      {"application shortcuts and Control+K are consumed without effect",
       {E::of(EditCmd::ShortcutQ), E::of(EditCmd::Zoom, 1), E::of(EditCmd::ControlK)},
       {"hello", 5, {}, 0, 0, 0, true},
       {"hello", 5, {}, 0, 0, 0, true}},
      {"Left with the caret at the start collapses the selection where it is",
       {E::of(EditCmd::ExtendSelection, move_kind::kStart),
        E::of(EditCmd::MoveCaret, move_kind::kLeft)},
       {"hello", 0, {}, 0, 0, 0, true},
       {"hello", 0, {}, 0, 0, 0, true}},
      {"Left elsewhere moves one left of the caret and drops the selection",
       {E::of(EditCmd::ExtendSelection, move_kind::kLeft),
        E::of(EditCmd::ExtendSelection, move_kind::kLeft),
        E::of(EditCmd::MoveCaret, move_kind::kLeft)},
       {"hello", 2, {}, 0, 0, 0, true},
       {"hello", 2, {}, 0, 0, 0, true}},
      {"a long press near the caret keeps it",
       {E::at(EditCmd::LongPressAt, 5 + 50 - 20, 10)},
       {"hello", 5, 5, 0, 0, 0, true},
       {"hello", 5, 5, 0, 0, 0, true}},
      {"a long press far from the caret moves there",
       {E::at(EditCmd::LongPressAt, 5 + 10, 10)},
       {"hello", 1, 1, 0, 0, 0, true},
       {"hello", 1, 1, 0, 0, 0, true}},
      {"a double press selects the word; outside the content box nothing",
       {E::at(EditCmd::SelectWordAt, 5 + 20, 10)},
       {"hello", 5, 0, 0, 0, 0, true},
       {"hello", 5, 0, 0, 0, 0, true}},
      {"a double press outside the content box does nothing",
       {E::at(EditCmd::SelectWordAt, 5 + 20, 2)},
       {"hello", 5, {}, 0, 0, 0, true},
       {"hello", 5, {}, 0, 0, 0, true}},
      {"typing then undo: one step per word, moves split them",
       {E::of(EditCmd::DeleteBackward), E::of(EditCmd::DeleteBackward),
        E::of(EditCmd::MoveCaret, move_kind::kLeft), E::of(EditCmd::DeleteBackward),
        E::of(EditCmd::Undo)},
       {"hel", 2, {}, 4, 0, 0, true},
       {"hel", 2, {}, 4, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideEd<TextLine> field("hello");
    SideEd<TextParagraph> area("hello");
    EXPECT_EQ(field.run(c.evs), c.field);
    EXPECT_EQ(area.run(c.evs), c.area);
  }
  // Select all and the third press do nothing on an empty text; Enter in an area with
  // on_commit calls it and inserts nothing.
  SideEd<TextParagraph> empty("");
  // On an empty text both commands are consumed but set no anchor, so no empty selection 0..0 is
  // left behind.
  EXPECT_EQ(empty.run({E::of(EditCmd::SelectAll), E::at(EditCmd::TripleClickAt, 6, 6)}),
            (EdOutcome{"", 0, {}, 0, 0, 0, true}));
  SideEd<TextParagraph> committing("hi");
  // With a commit handler set, the area treats Enter as the field does; without one it inserts a
  // line feed, as in the table above.
  committing.owner.commit_set = true;
  EXPECT_EQ(committing.run({E::of(EditCmd::Enter)}), (EdOutcome{"hi", 2, {}, 0, 1, 0, true}));
}

}  // namespace
}  // namespace orbgui

namespace orbgui {
namespace {

// Event sequences through the editors' handler, field and area side by side: the text, the
// change callbacks, and the last event's outcome.
struct EdEvResult {
  std::string text;
  std::vector<std::string> changes;
  EdEventOutcome last;
  friend bool operator==(const EdEvResult&, const EdEvResult&) = default;
};
void PrintTo(const EdEvResult& r, std::ostream* os) {
  *os << orblib::to_debug(r.text) << " changes " << r.changes.size() << " consumed "
      << r.last.consumed << " handed on " << r.last.handed_on_changed << " rest " << r.last.rest_dx
      << "," << r.last.rest_dy;
}

template <class T>
EdEvResult run_ed_events(SideEd<T>& s, const std::vector<EdEvent>& evs) {
  EdEventOutcome last;
  // Events go through the handler instead of apply, which adds composition, focus and wheel
  // handling around the same commands.
  for (const EdEvent& e : evs) last = ed_handle_event(s.ed, e);
  return {s.ed.text(), s.owner.changes, last};
}

TEST(EdEventHandling, SequencesFieldAndArea) {
  using K = EdEvent::Kind;
  const auto key = [](TextEditEv c) { return EdEvent::of(K::Key, c); };
  const auto pre = [](std::string t) {
    EdEvent e = EdEvent::of(K::Preedit);
    // The cursor is taken from the size before the text is moved out, since a moved-from string
    // has no specified length.
    e.cursor_a = e.cursor_b = t.size();
    e.text = std::move(t);
    return e;
  };
  const auto commit = [](std::string t) {
    EdEvent e = EdEvent::of(K::CommittedText);
    e.text = std::move(t);
    return e;
  };
  const EdEvent press = EdEvent::of(K::Pointer, TextEditEv::at(EditCmd::CaretAt, 5, 10), 1);
  // Carries a press but no command. The editor still consumes it, while the hover below, without a
  // press, is handed back.
  const EdEvent bare_press = EdEvent::of(K::Pointer, TextEditEv::none(), 1);
  const EdEvent hover = EdEvent::of(K::Pointer);
  EdEvent wheel = EdEvent::of(K::Wheel);
  wheel.dx = 30;
  wheel.dy = 30;
  const std::string hi = "hi";
  struct Case {
    const char* name;
    std::vector<EdEvent> evs;
    EdEvResult field;
    EdEvResult area;
  };
  // In the second case the empty preedit removes the marked kana silently, so the commit that
  // follows yields one change with the final text. In the third the wheel finds nothing to scroll,
  // as "hix" fits the view, and the composition stays open, which the empty change list shows.
  const Case cases[] = {
      {"a composition fires no change until the press that commits it",
       {pre("\u306b"), pre("\u306b\u307b"), press},
       {"hi\u306b\u307b", {"hi\u306b\u307b"}, EdEventOutcome::of(true)},
       {"hi\u306b\u307b", {"hi\u306b\u307b"}, EdEventOutcome::of(true)}},
      {"the commit after an empty preedit is one insertion",
       {pre("\u306b\u307b\u3093"), pre(""), commit("\u65e5\u672c")},
       {"hi\u65e5\u672c", {"hi\u65e5\u672c"}, EdEventOutcome::of(true)},
       {"hi\u65e5\u672c", {"hi\u65e5\u672c"}, EdEventOutcome::of(true)}},
      {"a focus gain and a wheel keep the composition",
       {pre("x"), EdEvent::of(K::FocusGained), wheel},
       {"hix", {}, EdEventOutcome::of(false)},
       {"hix", {}, EdEventOutcome::of(false)}},
      {"a focus loss commits it",
       {pre("x"), EdEvent::of(K::FocusLost)},
       {"hix", {"hix"}, EdEventOutcome::of(false)},
       {"hix", {"hix"}, EdEventOutcome::of(false)}},
      {"presses without a command are consumed, hovers handed back",
       {bare_press},
       {hi, {}, EdEventOutcome::of(true)},
       {hi, {}, EdEventOutcome::of(true)}},
      {"a hover is handed back",
       {hover},
       {hi, {}, EdEventOutcome::of(false)},
       {hi, {}, EdEventOutcome::of(false)}},
      {"Tab is handed back, Enter differs",
       {key(TextEditEv::of(EditCmd::Tab))},
       {hi, {}, EdEventOutcome::of(false)},
       {hi, {}, EdEventOutcome::of(false)}},
      {"committed \"\\n\": the field commits, the area breaks the line",
       {commit("\n")},
       {hi, {}, EdEventOutcome::of(true)},
       {"hi\n", {"hi\n"}, EdEventOutcome::of(true)}},
      {"a key without a command is handed back",
       {key(TextEditEv::none())},
       {hi, {}, EdEventOutcome::of(false)},
       {hi, {}, EdEventOutcome::of(false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideEd<TextLine> field(hi);
    SideEd<TextParagraph> area(hi);
    EXPECT_EQ(run_ed_events(field, c.evs), c.field);
    EXPECT_EQ(run_ed_events(area, c.evs), c.area);
  }

  // Wheel: the field scrolls x, the area y, each handing on the rest of the delta.
  SideEd<TextLine> long_field(std::string(40, 'a'));  // 400 px in a 290 px view
  ASSERT_EQ(long_field.ed.scroll_p.x, 110);
  // A positive dx scrolls towards the start: 30 px take the scroll from 110 to 80, and the
  // untouched dy of 30 is handed on. With dx 500 just the remaining 80 can be used, so 420 is
  // passed on.
  EXPECT_EQ(ed_handle_event(long_field.ed, wheel), (EdEventOutcome{false, true, 0, 30}));
  EXPECT_EQ(long_field.ed.scroll_p.x, 80);
  EdEvent far = wheel;
  far.dx = 500;
  EXPECT_EQ(ed_handle_event(long_field.ed, far), (EdEventOutcome{false, true, 420, 30}));
  EXPECT_EQ(long_field.ed.scroll_p.x, 0);
  EXPECT_EQ(long_field.ed.caret_ensure_visible_until, 0u);
  SideEd<TextParagraph> tall(std::string(20, '\n'));  // 21 lines of 12 px in a 90 px view
  const float y = tall.ed.scroll_p.y;
  // Makes sure there is more than 30 px to scroll, so the area can use up the whole dy and hand on
  // 0. The dx of 30 passes through unchanged.
  ASSERT_GT(y, 30);
  EXPECT_EQ(ed_handle_event(tall.ed, wheel), (EdEventOutcome{false, true, 30, 0}));
  EXPECT_EQ(tall.ed.scroll_p.y, y - 30);

  // With the input method disabled every key forbids it again; the area has no such rule.
  SideEd<TextLine> no_ime(hi);
  // Set after the constructor has already given the focus, so the record of permissions is cleared
  // before counting. Both a key without a command and a caret move then add one refusal.
  no_ime.ed.ime_disabled = true;
  no_ime.owner.ime_allowed.clear();
  ed_handle_event(no_ime.ed, key(TextEditEv::none()));
  ed_handle_event(no_ime.ed, key(TextEditEv::of(EditCmd::MoveCaret, move_kind::kLeft)));
  EXPECT_EQ(no_ime.owner.ime_allowed, (std::vector<bool>{false, false}));
  ed_handle_event(no_ime.ed, EdEvent::of(K::FocusGained));
  EXPECT_EQ(no_ime.owner.ime_allowed.size(), 2u);  // not allowed on focus either
}

}  // namespace
}  // namespace orbgui
