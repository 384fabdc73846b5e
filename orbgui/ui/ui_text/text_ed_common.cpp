/*
 * Connects the two text editors to the services around them: clipboard, clock, timer, event tree
 * and renderer. An arriving item is reduced by `ed_item_view` to what the editing model takes, and
 * the model's outcome goes through `ed_event_result` to become the handler's code and the item
 * handed on, if any. The clock override and the clipboard adapter are function-local statics
 * shared by all editors of the process. The painting helpers keep no state; the caret's returns a
 * record through which a blink can recolour it later.
 */
#include "orbgui/ui/ui_text/text_ed_common.h"

#include <cmath>
#include <string>

#include "orbgui/app/event_loop.h"
#include "orbgui/services/clipboard.h"
#include "orbgui/timer/clock.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_context/ui_context_data.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_hooks.h"
#include "orbgui/ui/ui_text/text_raw.h"

namespace orbgui {

namespace {

// Keeps a write's error for the editor, which reports it itself; the success notice is the
// owner's `copied`.
class EdCopyOutcome final : public CopyToasts {
 public:
  // Title and message become one string because the `Error` built from it carries a single text.
  void show_error_toast(std::string_view title, std::string_view message) override {
    error = std::string(title) + ": " + std::string(message);
  }
  void show_success_toast(uint32_t) override {}
  std::optional<std::string> error;
};

class ServiceEdClipboard final : public EdClipboard {
 public:
  orblib::Result<void> ensure_inited() override { return Clipboard::ensure_inited(); }
  orblib::Result<std::string> read_clipboard_text() override {
    return orbgui::read_clipboard_text();
  }
  orblib::Result<void> copy_text_to_clipboard(std::string_view text) override {
    EdCopyOutcome out;
    if (!orbgui::copy_text_to_clipboard(out, text)) {
      // `out.error` is filled by the toast callback during the call above; a refusal that showed
      // no toast gets the fixed text.
      return std::unexpected(orblib::Error(out.error.value_or("the clipboard refused the text")));
    }
    return {};
  }
};

// Empty until a clock is set, which `text_ed_now` reads as the monotonic clock.
std::function<uint64_t()>& ed_clock() {
  static std::function<uint64_t()> clock;
  return clock;
}

}  // namespace

// `fn` moves into the posted closure and runs later from the event loop, so whatever it captures
// must still be valid then.
void post_ed_at(uint64_t due_us, std::function<void()> fn) {
  timer_service().post_at(
      due_us,
      app_ev::RunWithApp{[fn = std::move(fn)](ActiveEventLoop&, const AppCtxRef&) { fn(); }});
}

// The comparison is strict: with a period of 500, a switch at 1200 seen at 1000 is due at 1200,
// while one at 1000 counts as past and gives 1500.
uint64_t ed_blink_due(uint64_t caret_switch, uint64_t now, uint64_t period) {
  return caret_switch > now ? caret_switch : now + period;
}

EdClipboard& service_ed_clipboard() {
  static ServiceEdClipboard c;
  return c;
}

uint64_t text_ed_now() {
  const auto& c = ed_clock();
  return c ? c() : monotonic_now();
}

// The function is kept until the next call replaces it, so an object it captures must reset the
// clock before it dies.
void set_text_ed_clock(std::function<uint64_t()> clock) {
  ed_clock() = std::move(clock);
}

// For the kinds that carry data to the model, `kind` becomes `Model` only once the payload has the
// expected type; a mismatch stays `Other`, with `ev` at its default.
EdItemView ed_item_view(const UiEventItem& item, uint32_t shell_mods) {
  EdItemView v;
  using K = EdEvent::Kind;
  const UiEvent::Payload& p = item.ev.payload;
  switch (item.ev.kind) {
    case UiEventKind::SCROLL:
      if (const auto* s = std::get_if<ui_ev::Scroll>(&p)) {
        v.kind = EdItemView::Kind::Model;
        v.ev = EdEvent::of(K::Wheel);
        v.ev.dx = s->dx;
        v.ev.dy = s->dy;
      }
      return v;
    case UiEventKind::SCROLL_END:
      v.kind = EdItemView::Kind::ScrollEnd;
      return v;
    case UiEventKind::GESTURE:
      if (const auto* g = std::get_if<GestureEvent>(&p)) {
        const auto cmd = TextEditEvManager::command_for_gesture(
            text_gesture_of(*g), linux_edit_modifiers(0, shell_mods));
        v.kind = EdItemView::Kind::Model;
        // The gesture kind travels as eight bits, so its values must fit in a byte.
        v.ev = EdEvent::of(K::Pointer, cmd.ev, static_cast<uint8_t>(g->kind));
        v.request_focus = cmd.request_focus;
        v.drag_start = g->kind == GestureEvent::DragStart;
      }
      return v;
    case UiEventKind::KEY:
      if (const auto* k = std::get_if<ui_ev::Key>(&p)) {
        v.kind = EdItemView::Kind::Model;
        v.ev = EdEvent::of(K::Key, text_edit_command_for_view_key(*k));
        // Borrowed from `item`: the view must not be used for its key after the item is gone or
        // its payload replaced.
        v.key = k;
      }
      return v;
    case UiEventKind::FOCUS:
      if (const bool* gained = std::get_if<bool>(&p)) {
        v.kind = EdItemView::Kind::Model;
        v.ev = EdEvent::of(*gained ? K::FocusGained : K::FocusLost);
      }
      return v;
    case UiEventKind::FOCUS_DETACHED:
      v.kind = EdItemView::Kind::FocusDetached;
      return v;
    case UiEventKind::TEXT:
      if (const auto* s = std::get_if<std::string>(&p)) {
        v.kind = EdItemView::Kind::Model;
        v.ev = EdEvent::of(K::CommittedText);
        v.ev.text = *s;
      }
      return v;
    case UiEventKind::PREEDIT:
      if (const auto* pre = std::get_if<ui_ev::Preedit>(&p)) {
        v.kind = EdItemView::Kind::Model;
        v.ev = EdEvent::of(K::Preedit);
        v.ev.text = pre->text;
        // No cursor from the input method: at the composition's end.
        const auto range =
            pre->cursor_range.value_or(std::pair{pre->text.size(), pre->text.size()});
        // Both ends are byte offsets into the preedit text: "にほん" without a cursor gives 9 and 9.
        v.ev.cursor_a = range.first;
        v.ev.cursor_b = range.second;
      }
      return v;
    case UiEventKind::SAFE_AREA:
      v.kind = EdItemView::Kind::SafeArea;
      // The payload comes in three shapes, reduced to one flag; a rectangle counts when one edge
      // differs from 0, so {0, 0, 0, 24} sets it. Another payload leaves it false.
      if (const auto* r = std::get_if<Rect>(&p)) {
        v.non_zero = !(r->left == 0 && r->top == 0 && r->right == 0 && r->bottom == 0);
      } else if (const auto* b = std::get_if<bool>(&p)) {
        v.non_zero = *b;
      } else if (const auto* f = std::get_if<float>(&p)) {
        v.non_zero = *f != 0;
      }
      return v;
    default:
      return v;
  }
}

// Takes ownership of the item: a consumed one is destroyed here, otherwise it goes back in the
// result. `drag_start` matters only for a consumed event.
UiEventResult ed_event_result(const EdEventOutcome& out, UiEventItemBox item, bool drag_start) {
  if (out.consumed) {
    item.reset();
    constexpr uint8_t kConsumedCaptureDrag = 4;
    return {drag_start ? kConsumedCaptureDrag : UiEventResult::STOP, nullptr};
  }
  // The rest travels in the item's own payload, so without an item the result falls through to not
  // consumed. A scroll of {7, -40} whose vertical part was used goes on as {7, 0}.
  if (out.handed_on_changed && item) {
    item->ev.payload = ui_ev::Scroll{out.rest_dx, out.rest_dy};
    return {UiEventResult::REPLACED, std::move(item)};
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

void paint_ed_background(UiContextData& ctx, const Rect& rect) {
  const UiTheme& th = ctx.meta.theme();
  Renderer::fill_rect(ctx, rect, rgba_lerp(th.last_bg, th.base_color.bg, 0.5f));
}

float ed_bottom_line_height(const EdDecoration& d) {
  return d.focused && !d.disabled ? 2.0f : 1.0f;
}

// Tests the same condition as the height, so the thick line and the primary colour appear
// together; change both in step.
uint32_t ed_bottom_line_color(const UiContextMeta& meta, const EdDecoration& d) {
  const UiTheme& th = meta.theme();
  if (d.focused && !d.disabled) return rgba_lerp(th.pri_color, th.base_color.fg, 0.2f);
  return rgba_lerp(th.last_bg, th.base_color.fg, 0.3f);
}

// The line lies inside `rect`: with a bottom of 36 and a height of 2 it covers 34 to 36.
void paint_ed_bottom_line(UiContextData& ctx, const Rect& rect, const EdDecoration& d) {
  const float h = ed_bottom_line_height(d);
  Renderer::fill_rect(ctx, {rect.left, rect.bottom - h, rect.right, rect.bottom},
                      ed_bottom_line_color(ctx.meta, d));
}

float ed_underline_top(float line_top, float font_size, float line_height_ratio, float scale) {
  // The negated comparison also catches NaN; falling back to 1 keeps the division below defined.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  const float t = line_top + (line_height_ratio - 1) * 0.5f * font_size + 0.875f * font_size + 1.0f;
  return std::round(t * scale) / scale;
}

void paint_ed_composing(UiContextData& ctx, std::span<const EdRect> rects, EdPoint origin,
                        float font_size, float line_height_ratio) {
  const float s = ctx.meta.view_scale.scale;
  const uint32_t color = ctx.meta.theme().pri_color.to_u32();
  for (const EdRect& r : rects) {
    // Only the rectangle's top, left and right are used; the vertical place comes from the font
    // size, not from its bottom.
    const float top = ed_underline_top(origin.y + r.t, font_size, line_height_ratio, s);
    Renderer::fill_rect(ctx, {origin.x + r.l, top, origin.x + r.r, top + 1.0f}, color);
  }
}

// Without a quad, or without a range for its colours, there is no record and so nothing a blink
// could rewrite.
std::optional<RenderRecord> paint_ed_caret(UiContextData& ctx, const EdRect& caret, bool shown,
                                           uint32_t color) {
  const auto quad = caret_quad({caret.l, caret.t, caret.r, caret.b}, !shown, color);
  if (!quad) return std::nullopt;
  const auto range = RenderLayer::push_colored_ops(ctx, quad->pos, quad->color);
  if (!range) return std::nullopt;
  // The frame token ties the range to the frame whose operations it indexes.
  return RenderRecord{ctx.frame_token, range->first, range->second};
}

}  // namespace orbgui
