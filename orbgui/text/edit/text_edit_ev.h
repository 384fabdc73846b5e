// Raw input to edit commands. Every text widget turns a key press or a pointer gesture into
// one small `TextEditEv` and acts on that. The key table is keyed by its own modifier bits
// (`edit_mods`); `linux_edit_modifiers` turns the window shell's state into them, so that
// Control is the shortcut key and Control+arrows move by words, as on Linux desktops.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "orbgui/platform/window_event.h"

namespace orbgui {

// The modifier bits of the key table.
namespace edit_mods {
inline constexpr uint32_t kShift = 0x4;
inline constexpr uint32_t kControl = 0x20;
inline constexpr uint32_t kOption = 0x100;
inline constexpr uint32_t kCommand = 0x800;
// Super on Linux: a bit no row of the table names, so it spoils every exact condition.
inline constexpr uint32_t kUnnamed = 0x1000;
}  // namespace edit_mods

enum class EditCmd : uint8_t {
  DragTo = 0,
  ExtendTo = 1,
  CaretAt = 2,
  DeleteForward = 4,
  ControlK = 5,
  DeleteBackward = 6,
  MoveCaret = 7,
  ExtendSelection = 8,
  LongPressAt = 9,
  SelectWordAt = 10,
  TripleClickAt = 11,
  SelectAll = 12,
  Tab = 13,
  Enter = 14,
  Escape = 15,
  Undo = 16,
  Redo = 17,
  Copy = 18,
  Cut = 19,
  Paste = 20,
  ShortcutF = 21,
  ShortcutO = 23,
  ShortcutP = 24,
  ShortcutQ = 25,
  ShortcutS = 26,
  ShortcutShiftS = 27,
  Zoom = 28,
  None = 255,
};

// Movement kinds of MoveCaret and ExtendSelection.
namespace move_kind {
inline constexpr uint8_t kRight = 0;
inline constexpr uint8_t kLeft = 1;
inline constexpr uint8_t kUp = 2;
inline constexpr uint8_t kDown = 3;
inline constexpr uint8_t kStart = 4;
inline constexpr uint8_t kEnd = 5;
inline constexpr uint8_t kPageUp = 6;
inline constexpr uint8_t kPageDown = 7;
}  // namespace move_kind

struct TextEditEv {
  uint8_t cmd = 255;
  std::array<uint8_t, 8> data{};

  static TextEditEv none() { return {}; }
  static TextEditEv of(EditCmd c, uint8_t a = 0, uint8_t b = 0) {
    TextEditEv e;
    e.cmd = static_cast<uint8_t>(c);
    e.data[0] = a;
    e.data[1] = b;
    return e;
  }
  static TextEditEv at(EditCmd c, float x, float y) {
    TextEditEv e;
    e.cmd = static_cast<uint8_t>(c);
    std::memcpy(e.data.data(), &x, 4);
    std::memcpy(e.data.data() + 4, &y, 4);
    return e;
  }
  EditCmd command() const { return static_cast<EditCmd>(cmd); }
  uint8_t kind() const { return data[0]; }
  bool flag() const { return data[1] != 0; }
  bool zoom_in() const { return data[0] == 1; }
  std::pair<float, float> point() const {
    float x = 0;
    float y = 0;
    std::memcpy(&x, data.data(), 4);
    std::memcpy(&y, data.data() + 4, 4);
    return {x, y};
  }
};

// The table's modifiers for `key` (a physical key code) under the shell's modifier state.
uint32_t linux_edit_modifiers(uint8_t key, uint32_t shell_state);

// The command of a key event under table modifiers `mods`: key-downs with a physical key
// only (auto-repeats map like first presses); anything else gives 255.
TextEditEv text_edit_command_for_key(const KeyEvent& ev, uint32_t mods);
// The same for a key code.
TextEditEv text_edit_command_for_key_code(uint8_t key, uint32_t mods);

// ---- pointer gestures ----
// The least a gesture recognizer hands a text widget: which gesture, from which pointer, the
// tap index of a raw tap and its point (for drags: the start's first point, the drag's last
// point, the end's point), in the widget's coordinates.
enum class TextGestureKind : uint8_t {
  MouseButton = 0,
  RawTap = 1,
  RawDragStart = 2,
  RawDrag = 3,
  RawDragEnd = 4,
  Tap = 5,
  SingleTap = 6,
  DoubleTap = 7,
  LongTap = 8,
  LongTapEnd = 9,
};
enum class PointerKind : uint8_t { Mouse = 0, Touch = 1 };

struct TextGestureEvent {
  TextGestureKind kind = TextGestureKind::MouseButton;
  PointerKind pointer = PointerKind::Mouse;
  uint32_t tap_index = 0;
  float x = 0;
  float y = 0;
};

// The command for a pointer press: Shift extends, other modifiers give nothing, else by the
// click count modulo 3 (0 caret, 1 word, 2 triple click).
TextEditEv press_to_edit_command(uint32_t click_count, uint32_t mods, float x, float y);

struct TextEditEvManager {
  struct GestureCommand {
    TextEditEv ev;
    bool request_focus = false;
  };
  static GestureCommand command_for_gesture(const TextGestureEvent& g, uint32_t mods);
};

}  // namespace orbgui
