/*
 * Shows a second widget beside a trigger child, and builds a confirmation question on top of that.
 * Show and hide requests only record pending state; the next update pass applies them, the prepare
 * pass places the popup from the trigger's current rect, and rendering draws it, through a layer
 * while a transition runs. A mask as large as the window decides which gestures hide the popup.
 * The confirmation drives such a popup manually in wide windows and a dialog coroutine in narrow
 * ones, and the answers of both go through the same finish step.
 */
#include "orbgui/ui/ui_components/popup/popup.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_components/dialog/function_dialogs.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/small_widgets.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/common/debug_text.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"

namespace orbgui {
namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::ui_context::renderers";
constexpr float kPopupInset = 5;
constexpr float kPopupGap = 5;
constexpr uint8_t kPopupEscapeKey = 114;
constexpr float kPopConfirmFontSize = 13;

// Cubic ease-out, fast at first and slow at the end: v 0.5 gives 1 - 0.125 = 0.875. The second
// argument is not used.
float popup_ease_out(float v, uint32_t) {
  return 1 - (1 - v) * (1 - v) * (1 - v);
}

// Matches the press only, so the release of the same key does not count as a second request.
bool popup_escape(const UiEventItem& item) {
  if (item.ev.kind != UiEventKind::KEY) return false;
  const auto* k = std::get_if<ui_ev::Key>(&item.ev.payload);
  return k && k->physical_key.code == kPopupEscapeKey && k->state == ElementState::Pressed;
}

const GestureEvent* popup_gesture(const UiEventItem& item) {
  if (item.ev.kind != UiEventKind::GESTURE) return nullptr;
  return std::get_if<GestureEvent>(&item.ev.payload);
}

// Holds the spawn hook in a function-local static. It starts empty, and while it is empty
// PopConfirm::update_impl uses the task library's own spawn.
std::function<void(orblib::Future<void>)>& pop_confirm_spawn() {
  static std::function<void(orblib::Future<void>)> spawn;
  return spawn;
}

}  // namespace

PopupRawProps default_popup_props() {
  PopupRawProps p;
  p.child = make_widget<EmptyBox>();
  p.popup = make_widget<EmptyBox>();
  return p;
}

// Measures afresh for each side tried, since the popup's size may depend on the room it gets. In
// every branch the last `measure` call is for the side returned, so a callback that lays out the
// popup, as PopupRaw's does, leaves it laid out for that side.
PopupPlacement popup_place(const Rect& trigger, const UiContextMeta& meta, PopupSide place,
                           uint8_t place_adjust, bool popup_size,
                           const std::function<Size(const Rect& avail)>& measure) {
  const Size view{meta.view_scale.width, meta.view_scale.height};
  const Rect usable = Rect{0, 0, view.width, view.height}.inset_by(kPopupInset);
  auto avail = [&](PopupSide s) {
    return popup_side_area(trigger, popup_size, static_cast<uint8_t>(s), meta);
  };
  auto fits = [](const Rect& a, const Size& s) {
    return a.width() >= s.width && a.height() >= s.height;
  };
  PopupSide side = place;
  Size size = measure(avail(side));
  bool found = fits(avail(side), size);
  if (!found && place_adjust == 0) {
    // Tries the other three sides in enum order, wrapping round: a preferred Below (2) goes on to
    // Left (3), Above (0) and Right (1). The first fit ends the loop, so later sides are not
    // measured.
    for (int i = 1; i < 4 && !found; ++i) {
      const auto next = static_cast<PopupSide>((static_cast<uint8_t>(place) + i) % 4);
      const Size s = measure(avail(next));
      if (fits(avail(next), s)) {
        side = next;
        size = s;
        found = true;
      }
    }
  }
  if (!found) {
    if (place_adjust != 0) {
      side = place;
    } else {
      // The floor of 1 keeps the divisions below defined for an empty view.
      const float w = std::max(view.width, 1.0f);
      const float h = std::max(view.height, 1.0f);
      const Offset c = trigger.center();
      // Offsets of the trigger's centre from the view's centre, as fractions of the view, so that
      // height and width compare fairly. In a 1000 by 500 view a centre at (900, 300) gives k 0.1
      // and j 0.4; j is larger and positive, so the popup goes Left, towards the roomier side.
      const float k = (c.y - h / 2) / h;
      const float j = (c.x - w / 2) / w;
      if (std::abs(k) >= std::abs(j)) {
        side = k <= 0 ? PopupSide::Below : PopupSide::Above;
      } else {
        side = j <= 0 ? PopupSide::Right : PopupSide::Left;
      }
    }
    // `size` still belongs to the preferred side here, so it is measured again for the side
    // finally taken.
    size = measure(avail(side));
  }
  const Rect a = avail(side);
  // Clips the popup to the side's area; the outer max turns a negative extent into 0 when the
  // trigger leaves no room there.
  const float w = std::max(0.0f, std::min(size.width, a.width()));
  const float h = std::max(0.0f, std::min(size.height, a.height()));
  const Offset c = trigger.center();
  const float tw = trigger.width();
  const float th = trigger.height();
  // Starts centred on the trigger on both axes, and the switch then replaces one of them. For a
  // trigger from (100, 200) to (140, 220) and a 60 by 30 popup Below, x stays 120 - 30 = 90 and y
  // becomes 210 + 10 + 5 = 225.
  float x = c.x - w / 2;
  float y = c.y - h / 2;
  switch (side) {
    case PopupSide::Right:
      x = c.x + tw / 2 + kPopupGap;
      break;
    case PopupSide::Below:
      y = c.y + th / 2 + kPopupGap;
      break;
    case PopupSide::Left:
      x = c.x - tw / 2 - kPopupGap - w;
      break;
    case PopupSide::Above:
      y = c.y - th / 2 - kPopupGap - h;
      break;
  }
  // Back inside the usable area: the left and top edges first.
  if (x < usable.left) {
    x = usable.left;
  } else if (x + w > usable.right) {
    // With usable.right at 795, an x of 770 and a w of 60 move back to 735. The max keeps the left
    // edge visible when the popup is wider than the usable area, letting it overrun on the right
    // instead.
    x = std::max(usable.left, usable.right - w);
  }
  if (y < usable.top) {
    y = usable.top;
  } else if (y + h > usable.bottom) {
    y = std::max(usable.top, usable.bottom - h);
  }
  return {side, Rect{x, y, x + w, y + h}};
}

// ---- the mask ---------------------------------------------------------------------

PopupMask::PopupMask() {
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                         WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS);
}

// Takes the whole view whatever space is offered, so that gestures anywhere outside the popup can
// land on the mask.
UnitLayoutRes PopupMask::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  (void)info;
  return {{0, 0}, {meta.view_scale.width, meta.view_scale.height}};
}

UiEventResult PopupMask::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  // Anything but a gesture, or a gesture before a handler is set, is handed back with its item, so
  // ownership returns to the caller.
  if (item->ev.kind != UiEventKind::GESTURE || !handler) {
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  return handler(std::move(item));
}

// ---- PopupRaw ---------------------------------------------------------------------

void PopupRaw::State::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "State")
      .field("mask_hidded", mask_hidded)
      .field("drag_past_to_ch", drag_past_to_ch)
      .field("shown", shown)
      .field("mask", "ViewMaskBox")
      .field("trans", trans ? "Some(SnapshotTransition)" : "None")
      .field("pending_shown", static_cast<uint64_t>(pending_shown))
      .field("pending_hide_from_mask", pending_hide_from_mask)
      .field("pending_release_transition", pending_release_transition)
      .field("popup_rect", popup_rect)
      .field("popup_ts", popup_ts)
      .finish();
}

void PopupRaw::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "PopupRaw").field("ui_node", node).field("st", st).finish();
}

// Child order is trigger, mask, popup. Indexes 1 and 2 exist only while visible() holds, because
// len() is 1 otherwise; the bounds check must therefore come before the index is used.
const UiWidget& PopupRaw::Kids::get(size_t i) const {
  if (i >= len()) children_index_out_of_bounds(i, len());
  if (i == 0) return p->props.child;
  if (i == 1) return p->mask;
  return p->props.popup;
}

UiWidget& PopupRaw::Kids::get_mut(size_t i) {
  if (i >= len()) children_index_out_of_bounds(i, len());
  if (i == 0) return p->props.child;
  if (i == 1) return p->mask;
  return p->props.popup;
}

PopupRaw::PopupRaw(PopupRawProps p) : props(std::move(p)) {
  // Empty boxes stand in for missing widgets, so the passes below can call both children without a
  // null check.
  if (!props.child) props.child = make_widget<EmptyBox>();
  if (!props.popup) props.popup = make_widget<EmptyBox>();
  // Only the events its trigger needs are asked for at first; a Manual popup starts with key focus
  // alone. apply_pending adds gestures when the popup is shown.
  uint16_t mask_bits = WidgetEventFlags::KEY_FOCUS;
  if (props.trigger == PopupTrigger::Hover) mask_bits |= WidgetEventFlags::HOVER;
  if (props.trigger == PopupTrigger::Tap) mask_bits |= WidgetEventFlags::GESTURE;
  node.ptr->add_ev_flags(mask_bits);
  node.ptr->mark_need_update();
  // The handler keeps `this`, as does kids_, which is why the class cannot be moved.
  mask.handler = [this](UiEventItemBox item) { return mask_event(std::move(item)); };
}

// Only the latest request before an update pass counts, since each overwrites the one before.
// Clearing the mask flag makes on_hide report false for a hide asked for here.
void PopupRaw::set_shown(bool shown) {
  st.pending_shown = shown ? 1 : 0;
  st.pending_hide_from_mask = false;
  node.ptr->mark_need_update();
  node.ptr->mark(true);
}

void PopupRaw::hide_from_mask() {
  // The flag stays set until prepare_render_impl clears it, so several taps before that pass yield
  // one hide.
  if (st.mask_hidded) return;
  st.mask_hidded = true;
  st.pending_shown = 0;
  st.pending_hide_from_mask = true;
  node.ptr->mark_need_update();
  node.ptr->mark(true);
}

// Settles a finished transition first, then takes the request. In that order a new request starts
// its own transition instead of turning round one that has already ended, and a request made
// inside on_animation_done is still picked up in this pass.
void PopupRaw::apply_pending(const UiContextMeta& meta, uint64_t now_us) {
  if (st.pending_release_transition) {
    st.pending_release_transition = false;
    st.trans.reset();
    if (props.on_animation_done) props.on_animation_done();
    node.ptr->mark(true);
  }
  // Taking the request resets it to 2, so it is applied once; one made by on_hide further down
  // waits for the next pass.
  const uint8_t req = std::exchange(st.pending_shown, 2);
  if (req == 2) return;
  const bool show = req == 1;
  if (st.trans) {
    // A request during a transition only turns it around.
    if (show) {
      play_forward(st.trans->controller, now_us, *node.ptr);
      st.shown = true;
    } else {
      play_reverse(st.trans->controller, now_us, *node.ptr);
      // on_hide fires only on the change from shown to hidden, so a repeated hide during the
      // closing transition stays silent.
      const bool was = st.shown;
      st.shown = false;
      if (was && props.on_hide) props.on_hide(st.pending_hide_from_mask);
    }
    return;
  }
  // Asking for the state already in force starts nothing and calls no callback.
  if (show == st.shown) return;
  bool started = false;
  // Without a duration no transition is created and the popup switches at once.
  if (const auto d = anim_duration_for(meta, false)) {
    LayerProps lp;
    lp.transition = props.animation == 0 ? SnapshotTransition::ScaleFade : SnapshotTransition::Fade;
    lp.curve = popup_ease_out;
    AnimationController c;
    c.duration_us = *d;
    if (show) {
      play_forward(c, now_us, *node.ptr);
    } else {
      // Hiding plays the same animation backwards, so the controller has to start from its end
      // value.
      c.value = 1;
      play_reverse(c, now_us, *node.ptr);
    }
    st.trans.emplace();
    st.trans->start(std::move(lp), *node.ptr, c, trigger_rect, st.trans->kind);
    started = true;
  }
  if (show) {
    st.shown = true;
    st.shown_at = now_us;
    st.popup_ts = now_us;
    // While shown, Hover and Manual popups need gestures too, so that handle_event can stop them.
    node.ptr->add_ev_flags(WidgetEventFlags::GESTURE);
    node.ptr->mark(true);
    return;
  }
  // With no transition to wait for, the animation counts as done now. When one has started, this
  // call comes later, from the release step at the top.
  if (!started && props.on_animation_done) props.on_animation_done();
  // During a closing transition `shown` is already false, but st.trans keeps visible() true, so
  // mask and popup stay in the tree until the transition is dropped.
  st.shown = false;
  if (props.trigger != PopupTrigger::Tap) node.ptr->remove_ev_flags(WidgetEventFlags::GESTURE);
  node.ptr->mark(true);
  if (props.on_hide) props.on_hide(st.pending_hide_from_mask);
}

void PopupRaw::update_impl(UiContextData& ctx) {
  // Must run before the children are updated, because it decides through visible() whether mask
  // and popup take part in this pass.
  apply_pending(ctx.meta, ui_time_now());
  props.child.update(ctx);
  if (visible()) {
    mask.update(ctx);
    props.popup.update(ctx);
  }
}

// The popup is laid out here rather than in layout_impl, so its size never affects the space the
// trigger takes. The trigger goes first because its visible rect is what the popup is placed
// against.
void PopupRaw::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  props.child.run_prepare_render(child_rects_, ctx);
  trigger_rect = child_rects_.visible;
  st.mask_hidded = false;
  if (!visible()) return;
  const Size view{ctx.meta.view_scale.width, ctx.meta.view_scale.height};
  const PopupPlacement pl = popup_place(
      trigger_rect, ctx.meta, props.place, props.place_adjust, props.popup_size,
      [&](const Rect& avail) {
        return props.popup.run_layout({avail.pos(), avail.width(), avail.height()}, ctx.meta).size;
      });
  st.popup_rect = pl.rect;
  (void)place_child_with_offset({0, 0, view.width, view.height}, mask, ctx);
  (void)place_child_with_offset(pl.rect, props.popup, ctx);
  if (st.trans) TopLayer::prepare_row(st.trans->props, pl.rect, *node.ptr, ctx);
}

// The mask is placed but never drawn; it is in the tree for its events.
void PopupRaw::render_impl(UiContextData& ctx) {
  props.child.run_render(ctx);
  if (!visible()) return;
  if (!st.trans) {
    props.popup.run_render(ctx);
    return;
  }
  // Drawing the animated layer must leave as many layers as it found. A mismatch is only logged,
  // and rendering goes on.
  const size_t before = ctx.render.layers.size();
  AnimatedLayer::render(st.trans->props, node.ptr->is_dirty(), ctx,
                        [&] { props.popup.run_render(ctx); });
  if (ctx.render.layers.size() != before) ORB_WARN("{}", kPopupLayerMismatch);
}

void PopupRaw::on_tick(uint64_t now_us, UiWidgetAncestors&, UiContext& ctx) {
  if (!st.trans) {
    // Ticks are given up once no transition is left to advance.
    node.ptr->remove_ev_flags(WidgetEventFlags::TICK);
    return;
  }
  uint8_t code = 0;
  {
    // The context lock is held for the tick call alone and released before the result is handled.
    auto g = ctx.lock();
    code = AnimatedLayer::tick(st.trans->props, st.trans->controller, now_us, *node.ptr, *g);
  }
  // Code 0 drops the transition right away. Code 1 keeps it until the next update pass, where
  // apply_pending releases it and calls on_animation_done. Other codes let it run on.
  if (code == 0) {
    st.trans.reset();
    node.ptr->mark(true);
  } else if (code == 1) {
    st.pending_release_transition = true;
    node.ptr->mark_need_update();
  }
}

UiEventResult PopupRaw::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  // A request not yet applied counts as the current state. Two quick taps before an update
  // therefore ask for show and then hide, which cancel out, instead of asking for show twice.
  const bool showing = st.pending_shown == 2 ? st.shown : st.pending_shown == 1;
  if (item->ev.kind == UiEventKind::HOVER) {
    const bool* left = std::get_if<bool>(&item->ev.payload);
    // The payload tells whether the pointer left, so false means it entered. Only entering this
    // node itself shows the popup, and the event passes on either way.
    if (props.trigger == PopupTrigger::Hover && left && !*left && item->target == node.ptr) {
      set_shown(true);
    }
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  if (popup_escape(*item)) {
    if (!showing) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    // Goes the mask's way, so on_hide gets true for this key as for an outside tap.
    hide_from_mask();
    item.reset();
    return {UiEventResult::STOP, nullptr};
  }
  if (const GestureEvent* g = popup_gesture(*item)) {
    if (props.trigger == PopupTrigger::Tap) {
      if (g->kind == GestureEvent::Tap || g->kind == GestureEvent::DoubleTap) {
        set_shown(!showing);
        item.reset();
        return {UiEventResult::STOP, nullptr};
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    // For Hover and Manual popups: a hidden one leaves gestures unconsumed, a shown one stops
    // them. The exception is a gesture on this node itself when mask_tap is set.
    if (!st.shown || (item->target == node.ptr && props.mask_tap)) {
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    item.reset();
    return {UiEventResult::STOP, nullptr};
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// Decides for each gesture on the mask whether it passes through to what lies beneath or ends
// here. Whatever leaves the switch by a break is consumed.
UiEventResult PopupRaw::mask_event(UiEventItemBox item) {
  const GestureEvent* g = popup_gesture(*item);
  if (!g) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  const bool on_trigger = trigger_rect.contains(g->x, g->y);
  switch (g->kind) {
    case GestureEvent::DragStart:
      if (on_trigger && props.mask_tap) {
        // Remembers that this drag began on the trigger, so its moves and its end pass through as
        // well, even after the pointer has left the trigger.
        st.drag_past_to_ch = true;
        return {UiEventResult::PASS_THROUGH, std::move(item)};
      }
      break;
    case GestureEvent::DragMove:
      if (st.drag_past_to_ch) return {UiEventResult::PASS_THROUGH, std::move(item)};
      break;
    case GestureEvent::DragEnd:
      // Reads and clears the flag in one step, so the next drag is judged by its own start.
      if (std::exchange(st.drag_past_to_ch, false)) {
        return {UiEventResult::PASS_THROUGH, std::move(item)};
      }
      break;
    case GestureEvent::Click:
    case GestureEvent::Tap:
    case GestureEvent::DoubleTap:
      // The order matters where rects overlap: a tap inside the popup is swallowed without hiding
      // it, then one on the trigger may pass through, and any other hides the popup.
      if (st.popup_rect && st.popup_rect->contains(g->x, g->y)) break;
      if (on_trigger && props.mask_tap) return {UiEventResult::PASS_THROUGH, std::move(item)};
      hide_from_mask();
      node.ptr->mark_need_update();
      break;
    default:
      break;
  }
  item.reset();
  return {UiEventResult::STOP, nullptr};
}

// ---- PopConfirm -------------------------------------------------------------------

PopConfirmProps default_pop_confirm_props() {
  // The texts are functions, not widgets, because a confirmation can open many times and each
  // opening needs new widgets.
  PopConfirmProps p;
  p.title = [] { return new_text_boxed(UiStr::str("Confirm")); };
  p.content = [] { return new_text_boxed(UiStr::str("Are you sure?")); };
  p.confirm_btn_text = [] { return new_lc_text(kPopConfirmOkText); };
  p.cancel_btn_text = [] { return new_lc_text(kPopConfirmCancelText); };
  p.on_confirm = [] {};
  p.on_cancel = [] {};
  p.on_result = [](PopConfirmResult) {};
  p.on_hide = [] {};
  return p;
}

// Passing an empty function brings back the default spawn.
void PopConfirm::set_run_spawn(std::function<void(orblib::Future<void>)> spawn) {
  pop_confirm_spawn() = std::move(spawn);
}

void PopConfirm::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "PopConfirm")
      .field("ui_node", node)
      .field("pending", pending_)
      .field("close_request", close_request_)
      .finish();
}

const UiWidget& PopConfirm::Kids::get(size_t i) const {
  if (i != 0) children_index_out_of_bounds(i, 1);
  return p->inner_;
}
UiWidget& PopConfirm::Kids::get_mut(size_t i) {
  if (i != 0) children_index_out_of_bounds(i, 1);
  return p->inner_;
}

namespace {

PopupRawProps pop_confirm_popup_props(PopConfirmProps& p) {
  PopupRawProps pp = default_popup_props();
  // Moves the trigger widget out, so props.child is null once PopConfirm is built and the widget
  // lives in the inner popup.
  pp.child = std::move(p.child);
  pp.place = p.place;
  pp.place_adjust = p.place_adjust;
  pp.popup_size = p.popup_size;
  // Manual, because PopConfirm handles the taps itself and may open a dialog instead.
  pp.trigger = PopupTrigger::Manual;
  return pp;
}

// Fills only the empty entries, which lets later code call the four text functions without a
// check. popup_content stays empty unless given, since its presence selects a different layout.
PopConfirmProps pop_confirm_with_defaults(PopConfirmProps p) {
  PopConfirmProps d = default_pop_confirm_props();
  if (!p.title) p.title = std::move(d.title);
  if (!p.content) p.content = std::move(d.content);
  if (!p.confirm_btn_text) p.confirm_btn_text = std::move(d.confirm_btn_text);
  if (!p.cancel_btn_text) p.cancel_btn_text = std::move(d.cancel_btn_text);
  if (!p.on_confirm) p.on_confirm = std::move(d.on_confirm);
  if (!p.on_cancel) p.on_cancel = std::move(d.on_cancel);
  if (!p.on_result) p.on_result = std::move(d.on_result);
  if (!p.on_hide) p.on_hide = std::move(d.on_hide);
  return p;
}

// Calls a callback that may replace itself: a replacement made during the call is kept.
template <class F, class... A>
void pop_confirm_call(F& slot, A... args) {
  if (!slot) return;
  // The callback runs from a local, because assigning to the slot during the call would otherwise
  // destroy the function being executed. A nested call through the same slot finds it empty and
  // returns. A callback that merely clears its slot is put back afterwards.
  F f = std::move(slot);
  slot = nullptr;
  f(args...);
  if (!slot) slot = std::move(f);
}

// Carries the node instead of a PopConfirm pointer, so the widget is looked up when the message
// runs. A widget of another type under that node is ignored.
void pop_confirm_post(const UiNodePtr& node, std::function<void(PopConfirm&)> fn) {
  dialog_post(
      app_ev::RunWithWidget{node, [fn = std::move(fn)](WidgetAccess* a) {
                              if (!a) return;  // the widget has gone
                              auto* p = a->widget->widget_mut().as_any_mut().downcast<PopConfirm>();
                              if (p) fn(*p);
                            }});
}

UiWidgetBox pop_confirm_row(UiWidgetBox a, UiWidgetBox b) {
  FlexRow::Props row;
  row.ch_margin = 6;
  row.flex.main_size = FlexMainSize::Min;
  row.children.items.push_back(std::move(a));
  row.children.items.push_back(std::move(b));
  return make_widget<FlexRow>(std::move(row));
}

}  // namespace

// Relies on declaration order: props comes before inner_, so the defaults are in place when the
// inner popup takes its share of them.
PopConfirm::PopConfirm(PopConfirmProps p)
    : props(pop_confirm_with_defaults(std::move(p))), inner_(pop_confirm_popup_props(props)) {
  node.ptr->add_ev_flags(WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS);
  node.ptr->mark_need_update();
}

UiWidgetBox pop_confirm_message_row(PopConfirmStyle style, UiWidgetBox text,
                                    std::function<void()> on_click) {
  ButtonOpts<ButtonOnClickPlain> opts;
  opts.child = std::move(text);
  opts.no_focus = true;
  opts.on_click = [f = std::move(on_click)] {
    if (f) f();
  };
  switch (style) {
    case PopConfirmStyle::Warn:
      return warn_button<ButtonOnClickPlain>(std::move(opts));
    case PopConfirmStyle::Danger:
      return danger_button<ButtonOnClickPlain>(std::move(opts));
    case PopConfirmStyle::Primary:
      // Primary leaves the switch and shares the final return, so a value outside the enum also
      // gets a button.
      break;
  }
  return primary_button<ButtonOnClickPlain>(std::move(opts));
}

UiWidgetBox PopConfirm::build_popup_content() {
  UiNodePtr self = node.ptr;
  ButtonOpts<ButtonOnClickPlain> cancel;
  cancel.child = props.cancel_btn_text();
  cancel.no_focus = true;
  cancel.on_click = [self] { pop_confirm_post(self, [](PopConfirm& p) { p.request_cancel(); }); };
  UiWidgetBox confirm = pop_confirm_message_row(
      props.button_style, props.confirm_btn_text(),
      [self] { pop_confirm_post(self, [](PopConfirm& p) { p.request_confirm(); }); });
  UiWidgetBox buttons =
      pop_confirm_row(plain_button<ButtonOnClickPlain>(std::move(cancel)), std::move(confirm));
  FlexColumn::Props col;
  col.ch_margin = 6;
  // A bubble as small as its content: the placement gives it the whole side's room.
  col.flex.main_size = FlexMainSize::Min;
  // Custom content replaces title and text only; the two buttons are added below it in both cases.
  if (props.popup_content) {
    col.children.items.push_back(props.popup_content());
  } else {
    StyledBoxRawProps title_box;
    title_box.child = props.title();
    col.children.items.push_back(make_widget<StyledBoxRaw>(std::move(title_box)));
    col.children.items.push_back(props.content());
  }
  col.children.items.push_back(std::move(buttons));
  CardProps card = default_box_props();
  card.padding = {8, 10, 8, 10};
  card.child = make_widget<FlexColumn>(std::move(col));
  // The theme is changed in a local copy and provided through ThemeBox, giving the bubble's text
  // its smaller bold font.
  return make_widget<ThemeBox>(make_widget<Card>(std::move(card)), [](UiContextMeta& meta) {
    UiTheme t = meta.theme();
    t.text.font_size = kPopConfirmFontSize;
    t.text.font_weight = FontWeight::Bold;
    meta.provide_theme(std::move(t));
  });
}

void PopConfirm::update_impl(UiContextData& ctx) {
  // A close request comes first and clears pending_, so it also cancels a tap that was waiting to
  // open in this same pass.
  if (close_request_) {
    close_request_ = false;
    hide();
    node.ptr->mark(false);
  }
  // opened_ keeps later update passes from opening the same confirmation again while it is
  // pending.
  if (pending_ && !opened_) {
    opened_ = true;
    // A width of 479 asks with a dialog, 480 with the bubble. The dialog's widgets are built here,
    // before the task is handed over, so the coroutine receives them ready-made.
    if (ctx.meta.view_scale.width < kPopConfirmMinAnchoredWidth) {
      auto task = run(node.ptr, node.ptr, props.title(), props.content(), props.cancel_btn_text(),
                      props.confirm_btn_text(), props.button_style);
      if (pop_confirm_spawn()) {
        pop_confirm_spawn()(std::move(task));
      } else {
        (void)orblib::task::spawn(std::move(task));
      }
    } else {
      // The content has to be in place before the show request, and it is built anew for every
      // opening.
      inner_.props.popup = build_popup_content();
      inner_.set_shown(true);
    }
  }
  // Comes last so that a show or hide requested above is applied by the inner popup in this pass.
  inner_.update(ctx);
}

void PopConfirm::hide() {
  pending_ = false;
  opened_ = false;
  // The second test catches a show requested but not yet applied. On the dialog path neither
  // holds, so the inner popup gets no request.
  if (inner_.st.shown || inner_.st.pending_shown == 1) inner_.set_shown(false);
}

// Returns to closed before any callback runs, so a callback sees pending() false. The order is
// fixed: on_confirm or on_cancel, then on_result, then on_hide.
void PopConfirm::finish(PopConfirmResult r) {
  hide();
  node.ptr->mark(false);
  if (r == PopConfirmResult::Confirmed) {
    pop_confirm_call(props.on_confirm);
  } else {
    pop_confirm_call(props.on_cancel);
  }
  pop_confirm_call(props.on_result, r);
  pop_confirm_call(props.on_hide);
}

// Defers the hiding to the next update pass, and unlike finish() it reports no result.
void PopConfirm::request_close() {
  close_request_ = true;
  node.ptr->mark_need_update();
  node.ptr->mark(false);
}

void PopConfirm::request_cancel(bool flag) {
  if (flag) finish(PopConfirmResult::Cancelled);
}

UiEventResult PopConfirm::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (const GestureEvent* g = popup_gesture(*item)) {
    const bool tap = g->kind == GestureEvent::Tap || g->kind == GestureEvent::DoubleTap;
    if (!tap || props.disabled) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    // A tap while pending withdraws the question without calling any of the result callbacks.
    if (pending_) {
      hide();
      node.ptr->mark(false);
    } else {
      // Only notes the wish to open; update_impl does the opening, as it knows the window width.
      pending_ = true;
      node.ptr->mark_need_update();
      node.ptr->mark(false);
    }
    item.reset();
    return {UiEventResult::STOP, nullptr};
  }
  // Escape counts as an answer: it finishes as Cancelled, with the callbacks run before this
  // returns.
  if (popup_escape(*item) && pending_) {
    item.reset();
    request_cancel();
    return {UiEventResult::STOP, nullptr};
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// Static, with its arguments taken by value, so the coroutine owns all it needs across its
// suspensions and does not depend on the widget still existing.
orblib::Future<void> PopConfirm::run(UiNodePtr node, UiNodePtr opener, UiWidgetBox title,
                                     UiWidgetBox content, UiWidgetBox cancel_text,
                                     UiWidgetBox confirm_text, PopConfirmStyle style) {
  auto [tmpl, dlg] = new_dialog_state();
  // The guard and both buttons share this slot. The guard is spawned before the dialog is built,
  // so it is not left until after the dialog may have closed.
  auto slot = new_dialog_result_slot(dlg);
  (void)orblib::task::spawn(dialog_close_guard(slot));
  ButtonOpts<ButtonOnClickPlain> cancel;
  cancel.child = std::move(cancel_text);
  cancel.no_focus = true;
  cancel.on_click = [slot] { UiDialogRef::close_with_result(slot, 0); };
  UiWidgetBox confirm = pop_confirm_message_row(
      style, std::move(confirm_text), [slot] { UiDialogRef::close_with_result(slot, 1); });
  DialogContentSpec desc;
  desc.header = std::move(title);
  desc.content = std::move(content);
  desc.footer =
      pop_confirm_row(plain_button<ButtonOnClickPlain>(std::move(cancel)), std::move(confirm));
  // Closing through the mask stores no answer of its own; the guard then supplies 0, which ends as
  // Cancelled.
  desc.mask_close = true;
  desc.on_close = UiDialogRef::close_fn();
  UiDialogRef out;
  build_dialog(out, dialog_frame(std::move(desc), std::move(tmpl)), opener);
  auto shown_wait = dialog_wait_result(out);
  const uint8_t shown = co_await shown_wait;
  // A dialog that never showed skips the wait and also counts as Cancelled.
  bool confirmed = false;
  if (shown == 1) {
    orblib::DataNotifier<uint8_t> result = slot->result;
    auto answer = result.wait();
    const uint8_t& v = co_await answer;
    confirmed = v == 1;
  }
  const PopConfirmResult r = confirmed ? PopConfirmResult::Confirmed : PopConfirmResult::Cancelled;
  // finish() touches the widget and runs the user's callbacks, so it is posted to the UI thread
  // instead of being called from the shared runtime.
  pop_confirm_post(node, [r](PopConfirm& p) { p.finish(r); });
}

}  // namespace orbgui
