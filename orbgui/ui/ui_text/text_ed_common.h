// What the text field and the text area share above the editing model: the clipboard
// service as `EdClipboard`, the reduction of a view-tree event item to an `EdEvent`, the
// outcome back to a handler result, callback slots that a callback may replace while it
// runs, and the drawing both editors do (background, bottom line, caret quad, composition
// underlines).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orbgui/text/edit/ed_event_handling.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_event/ui_event.h"
#include "orbgui/ui/ui_geometry/common.h"
#include "orbgui/ui/ui_text/text_selector.h"

namespace orbgui {

class UiContextData;
class UiContextMeta;
class UiNode;

// The process clipboard (services/clipboard.h) for the editors.
EdClipboard& service_ed_clipboard();

// The UI clock the editors arm their blink and scroll windows with (microseconds); tests
// replace it and restore the default with an empty function.
uint64_t text_ed_now();
void set_text_ed_clock(std::function<uint64_t()> clock);

// Runs `fn` on the main thread once the UI clock reaches `due_us` (the timer thread posts
// it): the caret blink wakes the process twice a second rather than on every frame tick.
void post_ed_at(uint64_t due_us, std::function<void()> fn);
// When the next blink step is due: the next toggle, or a period on while none is pending (a
// selection holds the blink).
uint64_t ed_blink_due(uint64_t caret_switch, uint64_t now, uint64_t period);

// Calls a callback slot: emptied while it runs, refilled afterwards unless the callback
// installed a replacement, which is kept.
template <class Fn, class... Args>
void call_ed_slot(std::function<Fn>& slot, Args&&... args) {
  if (!slot) return;
  std::function<Fn> f = std::move(slot);
  slot = nullptr;
  f(std::forward<Args>(args)...);
  if (!slot) slot = std::move(f);
}

// An event item as the editors take it. `kind` says what the item was; `ev` is set for the
// kinds the editing model handles.
struct EdItemView {
  enum class Kind : uint8_t {
    Model,          // handled by `ed_handle_event`
    ScrollEnd,      // consumed, nothing else
    FocusDetached,  // the focus check, then not consumed
    SafeArea,       // non-zero: the caret kept visible, then not consumed
    Other
  };
  Kind kind = Kind::Other;
  EdEvent ev;
  bool request_focus = false;  // the gesture manager asks for the focus check first
  bool drag_start = false;     // a drag that starts here keeps coming here
  bool non_zero = false;       // the safe-area change carries a value
  const ui_ev::Key* key = nullptr;
};
// `shell_mods`: the window's modifier state, for gestures (keys carry their own).
EdItemView ed_item_view(const UiEventItem& item, uint32_t shell_mods);

// The handler result of an outcome: consumed (capturing a drag that starts here), handed
// back, or a wheel scroll handed on with what is left of its delta.
UiEventResult ed_event_result(const EdEventOutcome& out, UiEventItemBox item, bool drag_start);

// The colours and measures both editors draw with.
struct EdDecoration {
  bool focused = false;
  bool disabled = false;
};
// The background (last background mixed halfway toward the base background) and the
// bottom line: 2 px of the primary colour mixed 0.2 toward the base foreground when focused
// and enabled, else 1 px of the last background mixed 0.3 toward it. `rect` is logical.
void paint_ed_background(UiContextData& ctx, const Rect& rect);
void paint_ed_bottom_line(UiContextData& ctx, const Rect& rect, const EdDecoration& d);
// The line's height in logical pixels, as the bottom line draws it.
float ed_bottom_line_height(const EdDecoration& d);
// The bottom line's colour.
uint32_t ed_bottom_line_color(const UiContextMeta& meta, const EdDecoration& d);

// The top of a composition underline under a line whose top is `line_top`, device-rounded.
float ed_underline_top(float line_top, float font_size, float line_height_ratio, float scale);
// One underline per composing rectangle (logical, from the text origin at `origin`).
void paint_ed_composing(UiContextData& ctx, std::span<const EdRect> rects, EdPoint origin,
                        float font_size, float line_height_ratio);

// The caret's quad: drawn with colour 0 while hidden so that a blink rewrites its colour in
// place; the record is what the blink rewrites.
std::optional<RenderRecord> paint_ed_caret(UiContextData& ctx, const EdRect& caret, bool shown,
                                           uint32_t color);

// An editor's answer to its selection overlay: a drag selects between the two handle points,
// the options are Clear, Copy, Cut and Paste (items 0-3). True when the overlay is to go (Copy
// keeps it for another action).
template <class Line>
bool apply_ed_selector_action(EdState<Line>& e, const SelectorAction& a) {
  switch (a.kind) {
    case SelectorAction::kDrag: {
      auto lo = static_cast<uint32_t>(e.text_point_to_pos({a.a.x, a.a.y}));
      auto hi = static_cast<uint32_t>(e.text_point_to_pos({a.b.x, a.b.y}));
      if (lo > hi) std::swap(lo, hi);
      e.select_range(lo, hi, true);
      return false;
    }
    case SelectorAction::kOption:
      switch (a.item_id) {
        case 0:
          e.replace_span(0, e.text().size(), "");
          return true;
        case 1:
          (void)e.apply(TextEditEv::of(EditCmd::Copy));
          return false;
        case 2:
          (void)e.apply(TextEditEv::of(EditCmd::Cut));
          return true;
        default:
          (void)e.apply(TextEditEv::of(EditCmd::Paste));
          return true;
      }
    default:
      return true;
  }
}

}  // namespace orbgui
