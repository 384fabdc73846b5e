// The keyboard as XKB sees it: the keymap and state of the core keyboard, kept current
// from XKB's notify events, each keycode's physical code (through its XKB key name), the
// text and keysym of a key, and the modifier state with the sides of the keys held down.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orbgui/platform/window_event.h"
#include "orbgui/platform/x11/x11_conn.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace orbgui::x11 {

class Keyboard {
 public:
  // Loads the core keyboard's keymap; a keyboard without XKB maps no keys.
  explicit Keyboard(const Conn& conn);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  bool ready() const { return state_ != nullptr; }
  // An XKB event (the extension's base event type); true when the modifier state may have
  // changed.
  bool handle_xkb_event(const xcb_generic_event_t* ev);

  PhysicalKey physical_key(xcb_keycode_t keycode) const;
  // The table backwards: the keycode of a key code (global hotkeys), or none.
  std::optional<xcb_keycode_t> keycode_of(uint8_t code) const;
  // The key's text and keysym in the current state (the state before this key's own press).
  std::string key_text(xcb_keycode_t keycode) const;
  uint32_t keysym(xcb_keycode_t keycode) const;
  // The same in the state a key event carries (its modifiers and group): for keys that come
  // back late, after the state has moved on.
  std::string key_text(xcb_keycode_t keycode, uint16_t event_state) const;
  uint32_t keysym(xcb_keycode_t keycode, uint16_t event_state) const;

  // Records a press or release; answers whether a press is a repeat (the key was down).
  bool note_key(xcb_keycode_t keycode, bool pressed);
  Modifiers modifiers() const;

 private:
  void load_keymap();
  // The scratch state set to an event's state field.
  xkb_state* at_event_state(uint16_t event_state) const;

  const Conn& conn_;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_state* scratch_ = nullptr;
  std::array<int16_t, 256> codes_{};  // keycode -> key code, -1 for none
  std::bitset<256> down_;
};

}  // namespace orbgui::x11
