/*
 * Turns X keycodes into key codes, text, keysyms and modifier flags, using an xkbcommon keymap and
 * two states built on it. The constructor subscribes to XKB events and then loads the keymap;
 * handle_xkb_event later either moves state_ on or reloads everything. state_ follows the server
 * in event order, so a key's text has to be asked for before later notifies are handled, while
 * scratch_ is overwritten by each query that brings an event's own state. Held keys are tracked
 * apart from both, through note_key, and modifiers() joins them with state_. Without an XKB
 * keyboard the pointers stay null and queries give empty results.
 */
#include "orbgui/platform/x11/x11_keyboard.h"

// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "orbgui/platform/key_code.h"
#include "orblib/macros/logger.h"

namespace orbgui::x11 {
namespace {

constexpr std::string_view kLogTarget = "orbgui::platform::x11::keyboard";

// The XKB events every XKB event starts with.
struct XkbAnyEvent {
  // The field order and widths mirror the wire layout, since events are cast to this struct:
  // device_id has to land at byte 8, after the four-byte time.
  uint8_t response_type;
  uint8_t xkb_type;
  uint16_t sequence;
  xcb_timestamp_t time;
  uint8_t device_id;
};

}  // namespace

Keyboard::Keyboard(const Conn& conn) : conn_(conn) {
  // Zero could be a real key code, so the zeros of the array's initializer cannot stand for "no
  // key"; -1 can, and it holds even when the next check returns early.
  codes_.fill(-1);
  if (conn.xkb_device() < 0) {
    ORB_WARN("the X server has no XKB keyboard: keys are not mapped");
    return;
  }
  ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xcb_connection_t* c = conn.c();
  const auto device = static_cast<xcb_xkb_device_spec_t>(conn.xkb_device());
  // A new keyboard or map means a reload, while a state notify only moves the modifiers and group
  // of state_.
  constexpr uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                               XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  constexpr uint16_t kMapParts =
      XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
      XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
      XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  constexpr uint16_t kStateParts =
      XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
      XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
      XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
  // Each pair is a mask of the bits to change and their new values; passing the same set twice
  // switches those bits on and leaves others alone.
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = kStateParts;
  details.stateDetails = kStateParts;
  // The two zeros clear nothing and select no event wholesale, so the map parts and the details
  // decide what is sent. Selecting before load_keymap matters: a change made while the keymap is
  // being read is then queued as an event instead of being lost.
  xcb_xkb_select_events_aux(c, device, kEvents, 0, 0, kMapParts, kMapParts, &details);
  // Auto-repeat as repeated presses without the fake releases between them.
  free(xcb_xkb_per_client_flags_reply(
      c,
      xcb_xkb_per_client_flags(c, device, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
      nullptr));
  load_keymap();
}

Keyboard::~Keyboard() {
  // After an early return in the constructor all four are null. States hold their own reference to
  // the keymap, and the keymap to its context, so each unref here gives up only this object's
  // share.
  if (scratch_ != nullptr) xkb_state_unref(scratch_);
  if (state_ != nullptr) xkb_state_unref(state_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (ctx_ != nullptr) xkb_context_unref(ctx_);
}

// Builds the new keymap and state in locals and swaps them in once both exist, so a failed reload
// leaves the previous keymap, state and code table in use.
void Keyboard::load_keymap() {
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(ctx_, conn_.c(), conn_.xkb_device(),
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    ORB_ERROR("cannot read the keyboard's keymap");
    return;
  }
  xkb_state* state = nullptr;
  // Only the first load asks the server for the current state; there is no earlier state to carry
  // over yet.
  if (state_ == nullptr) {
    state = xkb_x11_state_new_from_device(keymap, conn_.c(), conn_.xkb_device());
  } else if ((state = xkb_state_new(keymap)) != nullptr) {
    // A new keymap is announced among the key events (the first key of another keyboard, the
    // XTEST one, brings that keyboard's keymap): the server's state read now would already
    // hold what was pressed after the announcement, such as the Shift of a later capital, and
    // the keys queued before it would read as shifted. So the state so far carries over, and
    // the state notifies queued behind move it on in order.
    const auto mods = [&](xkb_state_component c) { return xkb_state_serialize_mods(state_, c); };
    const auto group = [&](xkb_state_component c) { return xkb_state_serialize_layout(state_, c); };
    xkb_state_update_mask(state, mods(XKB_STATE_MODS_DEPRESSED), mods(XKB_STATE_MODS_LATCHED),
                          mods(XKB_STATE_MODS_LOCKED), group(XKB_STATE_LAYOUT_DEPRESSED),
                          group(XKB_STATE_LAYOUT_LATCHED), group(XKB_STATE_LAYOUT_LOCKED));
  }
  if (state == nullptr) {
    xkb_keymap_unref(keymap);
    ORB_ERROR("cannot read the keyboard's state");
    return;
  }
  // The old state may go only now, because its modifiers and group were read above to fill the new
  // one.
  if (scratch_ != nullptr) xkb_state_unref(scratch_);
  if (state_ != nullptr) xkb_state_unref(state_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  state_ = state;
  // May be null if the allocation fails; at_event_state checks for that, and the queries taking an
  // event state then return empty text or 0.
  scratch_ = xkb_state_new(keymap_);
  // Codes of the old keymap must not linger for keycodes that have no known name in the new one.
  codes_.fill(-1);
  // X keycodes start at 8, and 255 is the last that fits xcb_keycode_t and the table.
  for (uint32_t kc = 8; kc < 256; ++kc) {
    const char* name = xkb_keymap_key_get_name(keymap_, kc);
    if (name == nullptr) continue;
    if (auto code = key_code_from_xkb_name(name)) codes_[kc] = *code;
  }
}

bool Keyboard::handle_xkb_event(const xcb_generic_event_t* ev) {
  const auto* any = reinterpret_cast<const XkbAnyEvent*>(ev);
  // Also covers a missing XKB keyboard: xkb_device() is then negative and equals no 8-bit id, so
  // load_keymap is never reached without a context.
  if (static_cast<int32_t>(any->device_id) != conn_.xkb_device()) return false;
  switch (any->xkb_type) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY: {
      const auto* nk = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(ev);
      // Other changes, such as geometry alone, keep the keymap but still answer true.
      if ((nk->changed & XCB_XKB_NKN_DETAIL_KEYCODES) != 0) load_keymap();
      return true;
    }
    case XCB_XKB_MAP_NOTIFY:
      load_keymap();
      return true;
    case XCB_XKB_STATE_NOTIFY: {
      if (state_ == nullptr) return false;
      const auto* s = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(ev);
      // Base, latched and locked parts are replaced as a whole, not added to, so a repeated notify
      // does no harm.
      xkb_state_update_mask(state_, s->baseMods, s->latchedMods, s->lockedMods,
                            static_cast<xkb_layout_index_t>(s->baseGroup),
                            static_cast<xkb_layout_index_t>(s->latchedGroup),
                            static_cast<xkb_layout_index_t>(s->lockedGroup));
      return true;
    }
    default:
      return false;
  }
}

PhysicalKey Keyboard::physical_key(xcb_keycode_t keycode) const {
  const int16_t code = codes_[keycode];
  // An unmapped key still carries its raw keycode, with the flag false and the code 0.
  if (code < 0) return PhysicalKey{false, 0, keycode};
  return PhysicalKey{true, static_cast<uint8_t>(code), keycode};
}

std::optional<xcb_keycode_t> Keyboard::keycode_of(uint8_t code) const {
  // When several keycodes share one code, the lowest wins. Empty slots cannot match, as -1 lies
  // outside the range of `code`.
  for (uint32_t kc = 8; kc < 256; ++kc) {
    if (codes_[kc] == code) return static_cast<xcb_keycode_t>(kc);
  }
  return std::nullopt;
}

namespace {

std::string text_in(xkb_state* state, xcb_keycode_t keycode) {
  if (state == nullptr) return {};
  char buf[64];
  const int n = xkb_state_key_get_utf8(state, keycode, buf, sizeof buf);
  if (n <= 0) return {};
  // The returned length leaves out the terminating NUL, so 63 bytes fit the buffer, while 64 means
  // the text was cut and the longer path is needed.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // A longer text (a keymap may bind whole strings): asked again with room for all of it.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  xkb_state_key_get_utf8(state, keycode, text.data(), text.size());
  // Drops the extra byte that gave the library room for its NUL.
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string Keyboard::key_text(xcb_keycode_t keycode) const {
  return text_in(state_, keycode);
}

uint32_t Keyboard::keysym(xcb_keycode_t keycode) const {
  return state_ != nullptr ? xkb_state_key_get_one_sym(state_, keycode) : 0;
}

xkb_state* Keyboard::at_event_state(uint16_t event_state) const {
  if (scratch_ == nullptr) return nullptr;
  // A core event's state: the eight real modifiers, then buttons, then the group in bits
  // 13-14. The keymap's real modifiers are those eight, in that order.
  xkb_state_update_mask(scratch_, event_state & 0xffu, 0, 0, 0, 0, (event_state >> 13) & 3u);
  return scratch_;
}

std::string Keyboard::key_text(xcb_keycode_t keycode, uint16_t event_state) const {
  return text_in(at_event_state(event_state), keycode);
}

uint32_t Keyboard::keysym(xcb_keycode_t keycode, uint16_t event_state) const {
  xkb_state* s = at_event_state(event_state);
  return s != nullptr ? xkb_state_key_get_one_sym(s, keycode) : 0;
}

// Relies on detectable auto-repeat: a held key sends presses with no release between them, so a
// press that finds its bit set is a repeat. A release clears the bit and answers false.
bool Keyboard::note_key(xcb_keycode_t keycode, bool pressed) {
  const bool was = down_.test(keycode);
  down_.set(keycode, pressed);
  return pressed && was;
}

Modifiers Keyboard::modifiers() const {
  Modifiers m;
  if (state_ != nullptr) {
    const auto on = [&](const char* name) {
      // The library answers -1 for a modifier the keymap does not have, so the test is for more
      // than 0, not for nonzero.
      return xkb_state_mod_name_is_active(state_, name, XKB_STATE_MODS_EFFECTIVE) > 0;
    };
    if (on(XKB_MOD_NAME_SHIFT)) m.state |= modifier_bits::kShift;
    if (on(XKB_MOD_NAME_CTRL)) m.state |= modifier_bits::kControl;
    if (on(XKB_MOD_NAME_ALT)) m.state |= modifier_bits::kAlt;
    if (on(XKB_MOD_NAME_LOGO)) m.state |= modifier_bits::kSuper;
  }
  // Sides come from the keys held, not from the XKB state, which does not tell left from right.
  // The two can differ: a locked modifier sets a state bit with no side.
  static constexpr std::pair<std::string_view, uint8_t> kSides[] = {
      {"ShiftLeft", modifier_sides::kLeftShift},
      {"ShiftRight", modifier_sides::kRightShift},
      {"ControlLeft", modifier_sides::kLeftControl},
      {"ControlRight", modifier_sides::kRightControl},
      {"AltLeft", modifier_sides::kLeftAlt},
      {"AltRight", modifier_sides::kRightAlt},
      {"MetaLeft", modifier_sides::kLeftSuper},
      {"MetaRight", modifier_sides::kRightSuper},
  };
  for (uint32_t kc = 8; kc < 256; ++kc) {
    if (!down_.test(kc) || codes_[kc] < 0) continue;
    const std::string_view name = key_code_str(static_cast<uint8_t>(codes_[kc]));
    for (const auto& [n, bit] : kSides) {
      if (n == name) m.sides |= bit;
    }
  }
  return m;
}

}  // namespace orbgui::x11
