/*
 * Turns key presses, clicks and touch gestures into edit commands, without touching the text
 * itself. For keys, linux_edit_modifiers rewrites the shell's modifier bits into the form the key
 * functions test, and text_edit_command_for_key drops irrelevant events before the lookup by key
 * code. Pointer input goes through command_for_gesture, which leans on press_to_edit_command for
 * taps and builds drag commands directly. The one piece of shared state is a constant table of key
 * codes, and none() is the answer when nothing matches.
 */
#include "orbgui/text/edit/text_edit_ev.h"

#include "orbgui/platform/key_code.h"

namespace orbgui {

namespace {

// The initializer in keys() is positional and the fields share one type, so a field added or moved
// here must be added or moved there too; a mismatch would still compile and swap keys.
struct Keys {
  uint8_t a, c, d, f, h, k, o, p, q, s, v, x, z, equal, minus;
  uint8_t backspace, del, enter, escape, tab;
  uint8_t left, right, up, down, home, end, page_up, page_down;
};

// An unknown name becomes 255 rather than an error, so building the table cannot fail on it.
uint8_t code(std::string_view name) {
  return key_code_from_name(name).value_or(255);
}

// Built on the first call and reused, so names are looked up once and not on each key press.
const Keys& keys() {
  static const Keys k{code("KeyA"),      code("KeyC"),       code("KeyD"),    code("KeyF"),
                      code("KeyH"),      code("KeyK"),       code("KeyO"),    code("KeyP"),
                      code("KeyQ"),      code("KeyS"),       code("KeyV"),    code("KeyX"),
                      code("KeyZ"),      code("Equal"),      code("Minus"),   code("Backspace"),
                      code("Delete"),    code("Enter"),      code("Escape"),  code("Tab"),
                      code("ArrowLeft"), code("ArrowRight"), code("ArrowUp"), code("ArrowDown"),
                      code("Home"),      code("End"),        code("PageUp"),  code("PageDown")};
  return k;
}

using namespace edit_mods;
using E = EditCmd;

}  // namespace

// Control becomes kCommand for most keys, so Control+C arrives as exactly kCommand and copies.
// Near the arrows and delete keys it becomes kOption instead, so Control+Left reaches the lookup
// as Option+Left. Bits are added, never replaced: Control+Shift+Z yields kCommand and kShift,
// which is Redo.
uint32_t linux_edit_modifiers(uint8_t key, uint32_t shell) {
  namespace mb = modifier_bits;
  const Keys& k = keys();
  uint32_t out = 0;
  if (shell & mb::kShift) out |= kShift;
  if (shell & mb::kAlt) out |= kOption;
  if (shell & mb::kSuper) out |= kUnnamed;
  const bool ctrl = (shell & mb::kControl) != 0;
  if (key == k.left || key == k.right || key == k.backspace || key == k.del) {
    if (ctrl) out |= kOption;
  } else if (key == k.home || key == k.end) {
    // Plain Home and End stay in the paragraph; with Control they go to the text's ends.
    if (!ctrl) out |= kControl;
  } else if (ctrl) {
    out |= kCommand;
  }
  return out;
}

TextEditEv text_edit_command_for_key(const KeyEvent& ev, uint32_t mods) {
  if (ev.state != ElementState::Pressed || !ev.physical_key.identified) return TextEditEv::none();
  return text_edit_command_for_key_code(ev.physical_key.code, mods);
}

// Some keys compare the whole mask and others test single bits, so an extra modifier cancels some
// shortcuts and is ignored by others.
TextEditEv text_edit_command_for_key_code(uint8_t key, uint32_t m) {
  const Keys& k = keys();
  const bool cmd = (m & kCommand) != 0;
  const bool shift = (m & kShift) != 0;
  const bool ctrl = (m & kControl) != 0;
  const bool opt = (m & kOption) != 0;
  // Exact match: Command+Shift+A gives none, not SelectAll.
  auto only_cmd = [&](E c, uint8_t a = 0) {
    return m == kCommand ? TextEditEv::of(c, a) : TextEditEv::none();
  };
  if (key == k.a) return only_cmd(E::SelectAll);
  if (key == k.c) return only_cmd(E::Copy);
  if (key == k.v) return only_cmd(E::Paste);
  if (key == k.x) return only_cmd(E::Cut);
  if (key == k.z) return cmd ? TextEditEv::of(shift ? E::Redo : E::Undo) : TextEditEv::none();
  if (key == k.f) return only_cmd(E::ShortcutF);
  if (key == k.o) return only_cmd(E::ShortcutO);
  if (key == k.p) return only_cmd(E::ShortcutP);
  if (key == k.q) return only_cmd(E::ShortcutQ);
  if (key == k.s) {
    return cmd ? TextEditEv::of(shift ? E::ShortcutShiftS : E::ShortcutS) : TextEditEv::none();
  }
  if (key == k.equal) return only_cmd(E::Zoom, 1);
  if (key == k.minus) return only_cmd(E::Zoom, 0);
  if (key == k.k) return m == kControl ? TextEditEv::of(E::ControlK) : TextEditEv::none();
  if (key == k.d) return ctrl ? TextEditEv::of(E::DeleteForward, 0) : TextEditEv::none();
  if (key == k.h) return ctrl ? TextEditEv::of(E::DeleteBackward, 0) : TextEditEv::none();
  // A bit test, so Shift+Option+Backspace still passes 1, while forward delete below passes 1 for
  // Option alone.
  if (key == k.backspace) return TextEditEv::of(E::DeleteBackward, opt ? 1 : 0);
  if (key == k.del) return TextEditEv::of(E::DeleteForward, m == kOption ? 1 : 0);
  if (key == k.enter) return TextEditEv::of(E::Enter);
  if (key == k.escape) return TextEditEv::of(E::Escape);
  if (key == k.tab) return m == 0 ? TextEditEv::of(E::Tab) : TextEditEv::none();
  // kCommand is left out because the arrow branches test it separately, before looking at these
  // bits.
  const uint32_t sco = m & (kShift | kControl | kOption);
  if (key == k.left || key == k.right) {
    const bool left = key == k.left;
    // Command wins over the rest: Shift alone beside it extends, and any other mix moves the
    // caret. The last argument is 1 here and 0 for up and down.
    if (cmd) {
      return TextEditEv::of(sco == kShift ? E::ExtendSelection : E::MoveCaret,
                            left ? move_kind::kStart : move_kind::kEnd, 1);
    }
    const uint8_t kind = left ? move_kind::kLeft : move_kind::kRight;
    // Option is masked out since it only picks the last argument; Control left in the mask leads
    // to none.
    const uint32_t sc = m & (kShift | kControl);
    if (sc == kShift) return TextEditEv::of(E::ExtendSelection, kind, opt ? 1 : 0);
    if (sc == 0) return TextEditEv::of(E::MoveCaret, kind, opt ? 1 : 0);
    return TextEditEv::none();
  }
  if (key == k.up || key == k.down) {
    const bool up = key == k.up;
    if (cmd) {
      return TextEditEv::of(sco == kShift ? E::ExtendSelection : E::MoveCaret,
                            up ? move_kind::kStart : move_kind::kEnd, 0);
    }
    const uint8_t kind = up ? move_kind::kUp : move_kind::kDown;
    if (sco == kShift) return TextEditEv::of(E::ExtendSelection, kind);
    if (sco == 0) return TextEditEv::of(E::MoveCaret, kind);
    return TextEditEv::none();
  }
  if (key == k.home || key == k.end) {
    const uint8_t kind = key == k.home ? move_kind::kStart : move_kind::kEnd;
    // Control is masked out because it sets the last argument. Plain Home from
    // linux_edit_modifiers carries kControl and so passes 1, as Command+Left does; Control+Home
    // passes 0, as Command+Up does.
    const uint32_t soc = m & (kShift | kOption | kCommand);
    if (soc == kShift) return TextEditEv::of(E::ExtendSelection, kind, ctrl ? 1 : 0);
    if (soc == 0) return TextEditEv::of(E::MoveCaret, kind, ctrl ? 1 : 0);
    return TextEditEv::none();
  }
  if (key == k.page_up || key == k.page_down) {
    const uint8_t kind = key == k.page_up ? move_kind::kPageUp : move_kind::kPageDown;
    if (m == kShift) return TextEditEv::of(E::ExtendSelection, kind);
    if (m == 0) return TextEditEv::of(E::MoveCaret, kind);
    return TextEditEv::none();
  }
  return TextEditEv::none();
}

// Shift is tested first, so it extends the selection whatever the click count or other modifiers;
// any other modifier gives none.
TextEditEv press_to_edit_command(uint32_t click_count, uint32_t mods, float x, float y) {
  if (mods & kShift) return TextEditEv::at(E::ExtendTo, x, y);
  if (mods != 0) return TextEditEv::none();
  // The count starts at zero and wraps: 0 places the caret, 1 selects a word, 2 is the triple
  // click, and 3 places the caret again.
  switch (click_count % 3) {
    case 0:
      return TextEditEv::at(E::CaretAt, x, y);
    case 1:
      return TextEditEv::at(E::SelectWordAt, x, y);
    default:
      return TextEditEv::at(E::TripleClickAt, x, y);
  }
}

TextEditEvManager::GestureCommand TextEditEvManager::command_for_gesture(const TextGestureEvent& g,
                                                                         uint32_t mods) {
  using G = TextGestureKind;
  const bool touch = g.pointer == PointerKind::Touch;
  switch (g.kind) {
    case G::MouseButton:
    case G::SingleTap:
    case G::LongTapEnd:
      return {};
    // Mouse presses are answered here and touch ones under Tap and DoubleTap, so one press does
    // not yield two commands.
    case G::RawTap:
      return {touch ? TextEditEv::none() : press_to_edit_command(g.tap_index, mods, g.x, g.y),
              true};
    // Start and end ignore modifiers but the moves between do not: with Shift held, the caret is
    // set at the start, the moves give none, and the release extends to its own point.
    case G::RawDragStart:
      return {TextEditEv::at(E::CaretAt, g.x, g.y), false};
    case G::RawDrag:
      return {mods == 0 ? TextEditEv::at(E::DragTo, g.x, g.y) : TextEditEv::none(), false};
    case G::RawDragEnd:
      return {TextEditEv::at(E::ExtendTo, g.x, g.y), false};
    case G::Tap:
      // The fixed 0, and the 1 for DoubleTap, replace tap_index, so touch never reaches the triple
      // click.
      return {touch ? press_to_edit_command(0, mods, g.x, g.y) : TextEditEv::none(), true};
    case G::DoubleTap:
      return {touch ? press_to_edit_command(1, mods, g.x, g.y) : TextEditEv::none(), true};
    case G::LongTap:
      return {touch ? TextEditEv::at(E::LongPressAt, g.x, g.y) : TextEditEv::none(), true};
  }
  return {};
}

}  // namespace orbgui
