// The editors' event handling below the widget: a view-tree event, already reduced to what
// the editor needs (the key or pointer's edit command, the wheel's delta, the input
// method's texts), runs against an `EdState`; the outcome says whether it was consumed and,
// for a wheel scroll, what is handed on. The text field and the text area map their event
// items onto `EdEvent` and call `ed_handle_event`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "orbgui/text/edit/ed_state.h"

namespace orbgui {

struct EdEvent {
  enum class Kind : uint8_t {
    Wheel,
    Pointer,
    Key,
    FocusGained,
    FocusLost,
    CommittedText,
    Preedit,
    TextInputOp,
    Other
  };
  Kind kind = Kind::Other;
  TextEditEv cmd;  // pointer and key: the mapped command, or none
  uint8_t pointer_sub_kind = 0;
  float dx = 0;  // wheel
  float dy = 0;
  std::string text;     // committed text and preedit
  size_t cursor_a = 0;  // preedit cursor, bytes in `text`
  size_t cursor_b = 0;
  TextInputOp op;

  static EdEvent of(Kind k, TextEditEv c = TextEditEv::none(), uint8_t sub_kind = 0) {
    EdEvent e;
    e.kind = k;
    e.cmd = c;
    e.pointer_sub_kind = sub_kind;
    return e;
  }
};

struct EdEventOutcome {
  bool consumed = false;
  // A wheel scroll handed on changed: what is left of its delta.
  bool handed_on_changed = false;
  float rest_dx = 0;
  float rest_dy = 0;
  static EdEventOutcome of(bool consumed) { return {consumed, false, 0, 0}; }
  friend bool operator==(const EdEventOutcome&, const EdEventOutcome&) = default;
};

// Pointer sub-kinds the editors consume even without a command (press, and the long-press
// and tap kinds of touch sources), so that the ancestors do not act on them as well.
inline bool ed_default_consumes_pointer(uint8_t sub_kind) {
  return sub_kind == 1 || sub_kind == 5 || sub_kind == 7 || sub_kind == 8;
}

template <class T>
EdEventOutcome ed_handle_event(EdState<T>& e, const EdEvent& ev) {
  EdOwner& owner = e.owner();
  using K = EdEvent::Kind;
  constexpr bool kField = EdText<T>::kSingleLine;
  const EdEventOutcome not_consumed = EdEventOutcome::of(false);
  const EdEventOutcome consumed = EdEventOutcome::of(true);
  // Everything but the input method's preedit, scrolling and a focus gain commits a live
  // composition first.
  if (ev.kind != K::Preedit && ev.kind != K::Wheel && ev.kind != K::FocusGained) {
    e.end_composition();
  }
  switch (ev.kind) {
    case K::Wheel: {
      e.caret_ensure_visible_until = 0;
      const EdPoint before = e.scroll_p;
      if constexpr (kField) {
        e.set_scroll(std::max(0.0f, before.x - ev.dx), before.y);
      } else {
        e.set_scroll(before.x, std::max(0.0f, before.y - ev.dy));
      }
      if (e.scroll_p == before) return not_consumed;
      owner.mark_update();
      EdEventOutcome out{false, true, ev.dx, ev.dy};
      if constexpr (kField) {
        out.rest_dx = ev.dx - (before.x - e.scroll_p.x);
      } else {
        out.rest_dy = ev.dy - (before.y - e.scroll_p.y);
      }
      return out;
    }
    case K::Pointer:
      if (ev.cmd.command() == EditCmd::None) {
        return EdEventOutcome::of(ed_default_consumes_pointer(ev.pointer_sub_kind));
      }
      return EdEventOutcome::of(e.apply(ev.cmd));
    case K::Key:
      if (kField && e.ime_disabled) owner.set_ime_allowed(false);
      if (ev.cmd.command() == EditCmd::None) return not_consumed;
      return EdEventOutcome::of(e.apply(ev.cmd));
    case K::FocusGained:
      e.focus_gained();
      return not_consumed;
    case K::FocusLost:
      e.focus_lost();
      return not_consumed;
    case K::CommittedText:
      return EdEventOutcome::of(e.commit_text(ev.text));
    case K::Preedit:
      e.preedit(ev.text, ev.cursor_a, ev.cursor_b);
      return consumed;
    case K::TextInputOp:
      e.text_input_op(ev.op);
      return consumed;
    case K::Other:
      return not_consumed;
  }
  return not_consumed;
}

}  // namespace orbgui
