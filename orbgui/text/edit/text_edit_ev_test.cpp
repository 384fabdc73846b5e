/*
 * Pins the mapping from keys, chords and pointer gestures to commands by comparing raw command
 * numbers, so renumbering an `EditCmd` value fails here. Key cases either enter the table directly
 * with its own modifier bits or first pass shell modifiers through `linux_edit_modifiers`. Gesture
 * cases go through `TextEditEvManager::command_for_gesture` and also look at the focus request and
 * the point carried by the event.
 */
#include "orbgui/text/edit/text_edit_ev.h"

#include <gtest/gtest.h>

#include <string>

#include "orbgui/platform/key_code.h"

namespace orbgui {
namespace {

using namespace edit_mods;

// The lookup result is dereferenced directly, so a name used in the case tables has to be a known
// key name.
uint8_t key(std::string_view name) {
  return *key_code_from_name(name);
}

// Left-out payload bytes are zero: `{8, 3}` wants ExtendSelection downwards with flag 0.
struct Want {
  uint8_t cmd;
  uint8_t kind = 0;
  uint8_t flag = 0;
};

// Compares only the payload bytes listed for a command: both for movement (7, 8), the first alone
// for deletions and zoom (4, 6, 28). For other commands a wrong payload goes unnoticed.
void expect(const TextEditEv& ev, Want w, const std::string& what) {
  EXPECT_EQ(ev.cmd, w.cmd) << what;
  if (w.cmd == 7 || w.cmd == 8) {
    EXPECT_EQ(ev.data[0], w.kind) << what;
    EXPECT_EQ(ev.data[1], w.flag) << what;
  } else if (w.cmd == 4 || w.cmd == 6 || w.cmd == 28) {
    EXPECT_EQ(ev.data[0], w.kind) << what;
  }
}

TEST(TextEditEv, KeyTableOnItsOwnModifiers) {
  struct Case {
    const char* key;
    uint32_t mods;
    Want want;
  };
  // Neighbouring rows show which extra modifiers a row tolerates. Shift turns Command+A from 12
  // into 255, yet Control leaves Command+Z at 16, and adding Control to Command+Shift+ArrowUp
  // turns extending (8) into moving (7).
  const Case cases[] = {
      {"KeyA", kCommand, {12}},
      {"KeyA", kCommand | kShift, {255}},
      {"KeyZ", kCommand | kControl, {16}},
      {"KeyZ", kCommand | kShift, {17}},
      {"KeyS", kCommand | kShift, {27}},
      {"Equal", kCommand, {28, 1}},
      {"Minus", kCommand, {28, 0}},
      {"KeyK", kControl, {5}},
      {"KeyD", kControl | kShift, {4, 0}},
      {"Backspace", kOption, {6, 1}},
      {"Backspace", kOption | kShift, {6, 1}},
      {"Delete", kOption | kShift, {4, 0}},
      {"Delete", kOption, {4, 1}},
      {"ArrowLeft", kControl, {255}},
      {"ArrowLeft", kOption, {7, 1, 1}},
      {"ArrowLeft", kOption | kShift, {8, 1, 1}},
      {"ArrowRight", kCommand, {7, 5, 1}},
      {"ArrowUp", kCommand | kOption, {7, 4, 0}},
      {"ArrowUp", kCommand | kShift, {8, 4, 0}},
      {"ArrowUp", kCommand | kShift | kControl, {7, 4, 0}},
      {"ArrowDown", kShift, {8, 3}},
      {"ArrowDown", kOption, {255}},
      {"Home", kShift, {8, 4, 0}},
      {"Home", kShift | kControl, {8, 4, 1}},
      {"End", 0, {7, 5, 0}},
      {"Tab", kShift, {255}},
      {"Tab", 0, {13}},
      {"Enter", kCommand, {14}},
      {"Escape", kShift, {15}},
      {"PageDown", kShift, {8, 7}},
      {"PageUp", kControl, {255}},
      {"KeyB", kCommand, {255}},
  };
  for (const Case& c : cases) {
    expect(text_edit_command_for_key_code(key(c.key), c.mods), c.want,
           std::string(c.key) + " " + std::to_string(c.mods));
  }
  // Only key-downs with a physical key; a repeat maps like the first press.
  KeyEvent ev;
  // The state is left at its default, and the expected 6 needs that default to be a press.
  ev.physical_key = {true, key("Backspace"), 22};
  ev.repeat = true;
  EXPECT_EQ(text_edit_command_for_key(ev, 0).cmd, 6);
  ev.state = ElementState::Released;
  EXPECT_EQ(text_edit_command_for_key(ev, 0).cmd, 255);
  // Back to a press, so that the next 255 can only come from `identified`.
  ev.state = ElementState::Pressed;
  ev.physical_key.identified = false;
  EXPECT_EQ(text_edit_command_for_key(ev, 0).cmd, 255);
  EXPECT_EQ(text_edit_command_for_key_code(250, 0x8000'0000).cmd, 255);
}

TEST(TextEditEv, LinuxChordsThroughTheTranslation) {
  namespace mb = modifier_bits;
  struct Case {
    const char* key;
    uint32_t shell;
    Want want;
  };
  // Control+K gives 255 here although the table's own Control+K gives 5, so the shell's Control
  // must not arrive as `kControl`. Home alone carries flag 1, while Control+End carries 0.
  const Case cases[] = {
      {"KeyC", mb::kControl, {18}},
      {"KeyA", mb::kControl | mb::kShift, {255}},
      {"KeyZ", mb::kControl | mb::kShift, {17}},
      {"KeyV", mb::kControl, {20}},
      {"ArrowLeft", mb::kControl, {7, 1, 1}},
      {"ArrowRight", mb::kControl | mb::kShift, {8, 0, 1}},
      {"ArrowRight", mb::kAlt, {7, 0, 1}},
      {"Home", 0, {7, 4, 1}},
      {"End", mb::kControl, {7, 5, 0}},
      {"End", mb::kShift, {8, 5, 1}},
      {"Backspace", mb::kControl, {6, 1}},
      {"Delete", mb::kControl, {4, 1}},
      {"KeyC", mb::kSuper, {255}},
      {"KeyK", mb::kControl, {255}},
      {"Equal", mb::kControl, {28, 1}},
  };
  for (const Case& c : cases) {
    const uint8_t k = key(c.key);
    expect(text_edit_command_for_key_code(k, linux_edit_modifiers(k, c.shell)), c.want,
           std::string(c.key) + " " + std::to_string(c.shell));
  }
}

TEST(TextEditEv, Gestures) {
  using G = TextGestureKind;
  // Each gesture is sent at the point (3, 4), which the last lines read back from the payload.
  auto run = [](G kind, PointerKind p, uint32_t tap, uint32_t mods) {
    return TextEditEvManager::command_for_gesture({kind, p, tap, 3, 4}, mods);
  };
  const auto m = PointerKind::Mouse;
  const auto t = PointerKind::Touch;
  EXPECT_EQ(run(G::RawTap, m, 0, 0).ev.cmd, 2);
  EXPECT_EQ(run(G::RawTap, m, 1, 0).ev.cmd, 10);
  EXPECT_EQ(run(G::RawTap, m, 2, 0).ev.cmd, 11);
  EXPECT_EQ(run(G::RawTap, m, 3, 0).ev.cmd, 2);  // a fourth click starts again
  EXPECT_EQ(run(G::RawTap, m, 0, kShift).ev.cmd, 1);
  EXPECT_EQ(run(G::RawTap, m, 0, kCommand).ev.cmd, 255);
  // A press can ask for focus even when its modifiers leave it without a command.
  EXPECT_TRUE(run(G::RawTap, m, 0, kCommand).request_focus);
  EXPECT_EQ(run(G::RawTap, t, 0, 0).ev.cmd, 255);
  EXPECT_EQ(run(G::RawDrag, m, 0, kCommand).ev.cmd, 255);
  EXPECT_EQ(run(G::RawDrag, m, 0, 0).ev.cmd, 0);
  // Modifiers act differently by phase: with Command held, a drag gives nothing but its end
  // extends the selection.
  EXPECT_EQ(run(G::RawDragEnd, m, 0, kCommand).ev.cmd, 1);
  EXPECT_EQ(run(G::RawDragStart, m, 0, 0).ev.cmd, 2);
  EXPECT_EQ(run(G::Tap, t, 0, 0).ev.cmd, 2);
  EXPECT_EQ(run(G::DoubleTap, t, 0, 0).ev.cmd, 10);
  // Mouse and touch use different gestures for the caret: the mouse its raw tap, touch the
  // recognized tap.
  EXPECT_EQ(run(G::Tap, m, 0, 0).ev.cmd, 255);
  EXPECT_EQ(run(G::LongTap, t, 0, 0).ev.cmd, 9);
  EXPECT_TRUE(run(G::LongTap, m, 0, 0).request_focus);
  EXPECT_FALSE(run(G::LongTapEnd, t, 0, 0).request_focus);
  EXPECT_EQ(run(G::SingleTap, t, 0, 0).ev.cmd, 255);
  const auto [x, y] = run(G::RawTap, m, 0, 0).ev.point();
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 4);
}

}  // namespace
}  // namespace orbgui
