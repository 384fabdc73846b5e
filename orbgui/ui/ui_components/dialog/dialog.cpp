/*
 * Opens, animates and closes modal dialogs as top layers of a view root. build_dialog wraps the
 * content into a placed card and hands the tree to UiDialog::open, which posts it; once mounted,
 * the widget answers feedback with 1 and starts the opening transition. UiDialogRef::close answers
 * the notifiers at once and posts a callback that starts or reverses the transition on the UI
 * thread; the layer itself goes by a further posted event. Handles and widget share one node and
 * two notifiers, and the first value a notifier gets stays, so whichever of showing and closing
 * comes first decides what waiters see.
 */
#include "orbgui/ui/ui_components/dialog/dialog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "orbgui/app/event_loop.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/icon/icon_widget.h"
#include "orbgui/ui/theme/theme_box.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/view_runtime.h"
#include "orbgui/ui/ui_widgets/button.h"
#include "orbgui/ui/ui_widgets/containers.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/scroll_box.h"
#include "orbgui/ui/ui_widgets/styled_box.h"
#include "orblib/common/debug_text.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace orbgui {
namespace {

// Pointer, hover, gestures and keys: the dialog is modal.
constexpr uint16_t kDialogEventMask = WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                                      WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS;
constexpr uint8_t kEscapeKeyCode = 114;
constexpr uint64_t kSettleWatchMs = 100;
// Either bit on the dialog's node makes update_if_idle skip its request.
constexpr uint16_t kFocusPendingBits = UiNodeStatus::FOCUSED | UiNodeStatus::FOCUS_TOGGLE;
constexpr uint8_t kBackdropAlpha = 0x30;

DialogPostFn& dialog_post_fn() {
  static DialogPostFn fn;
  return fn;
}

// A free function, so that dialog_tick can be given its address while remove_row calls it
// directly.
void post_dialog_removal(UiNode& node) {
  dialog_post(app_ev::RemoveTopLayer{node.root(), node.self()});
}

// Eases out: fast at first, slow at the end. At v = 0.5 it gives 1 - 0.5³ = 0.875. The second
// parameter is there for the layer's curve signature and is ignored.
float dialog_curve(float v, uint32_t) {
  return CurveReverse<CurveCubic>{}(v);
}

uint64_t dialog_now() {
  return ui_time_now();
}

}  // namespace

void set_dialog_post(DialogPostFn fn) {
  dialog_post_fn() = std::move(fn);
}

void dialog_post(AppEvent ev) {
  if (dialog_post_fn()) {
    dialog_post_fn()(std::move(ev));
  } else {
    send_app_event(std::move(ev));
  }
}

// ---- the handle ------------------------------------------------------------------------

uint8_t UiDialogRef::feedback_now() const {
  auto g = feedback.lock();
  return g.value() ? *g.value() : kDialogFeedbackUnset;
}

void UiDialogRef::close() const {
  orblib::DataNotifier<uint8_t> fb = feedback;
  orblib::DataNotifier<> closed = on_closed;
  // Ignored when the dialog was already shown, as feedback then holds 1. Otherwise the 0 stays and
  // makes the notify in on_mounted fail, which is how a dialog closed early learns that it must
  // not appear.
  fb.notify(uint8_t{0});
  // This is the gate for repeated closes: a second call finds on_closed already fired and posts
  // nothing.
  if (!closed.notify()) return;
  if (!node) return;
  // The callback runs later, so it looks everything up again: the widget may be gone, or the node
  // may belong to something other than a Dialog. The time is also taken there, so a delay in the
  // queue does not shorten the animation.
  dialog_post(app_ev::RunWithWidget{node, [](WidgetAccess* a) {
                                      if (!a) return;
                                      Dialog* d =
                                          a->widget->widget_mut().as_any_mut().downcast<Dialog>();
                                      if (!d) return;
                                      auto g = a->ctx->lock();
                                      const uint64_t now = dialog_now();
                                      d->close_on_ui(g->meta, now);
                                    }});
}

// A dialog that is already closing makes the close here do nothing, yet the result is still stored
// if the slot has none.
void UiDialogRef::close_with_result(const std::shared_ptr<DialogResultSlot>& slot, uint8_t result) {
  if (!slot) return;
  // Held across the close and the answer: a close guard woken by this close must not store
  // its 0 before the answer is in.
  auto g = slot->dlg.lock();
  g->close();
  slot->result.notify(result);
}

std::function<void(const UiDialogRef&)> UiDialogRef::close_fn() {
  return [](const UiDialogRef& d) { d.close(); };
}

std::shared_ptr<DialogResultSlot> new_dialog_result_slot(const UiDialogRef& dlg) {
  auto slot = std::make_shared<DialogResultSlot>();
  *slot->dlg.lock() = dlg;
  return slot;
}

// The handle is taken by value so that the coroutine's frame keeps the notifier alive while it is
// suspended; a reference could outlive the caller's handle.
orblib::Future<uint8_t> dialog_wait_result(UiDialogRef dlg) {
  auto waiting = dlg.feedback.wait();
  const uint8_t& v = co_await waiting;
  co_return v;
}

// ---- the widget ------------------------------------------------------------------------

void Dialog::State::debug_fmt(std::string& out) const {
  // The optional parts print just as present or absent, without their contents.
  orblib::DebugStruct(out, "State")
      .field("child", child)
      .field("trans", trans ? "Some(SnapshotTransition)" : "None")
      .field("bg_vs_buf", bg_vs_buf ? "Some" : "None")
      .field("dlg_ref", dlg_ref ? "Some(UiDialogRef)" : "None")
      .field("rendered", rendered)
      .finish();
}

void Dialog::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "Dialog").field("ui_node", node).field("st", st).finish();
}

// The child is moved out of the member props, not the parameter, which p's move has already
// emptied. This relies on props being declared before kids_, and it leaves props.child empty
// afterwards.
Dialog::Dialog(UiNodePtr n, DialogProps p, UiDialogRef dlg)
    : node(std::move(n)), props(std::move(p)), kids_(std::move(props.child)) {
  st.dlg_ref = std::move(dlg);
}

Dialog::~Dialog() {
  // A dialog dropped unshown (its window went before the attach) resolves its waiters; one
  // dropped with its window ends its close guards.
  if (st.dlg_ref) {
    // For a dialog that was shown this changes nothing: feedback keeps its 1.
    st.dlg_ref->feedback.notify(uint8_t{0});
    st.dlg_ref->on_closed.notify();
  }
}

void Dialog::on_mounted(UiContext& ctx) {
  if (mounted_) return;
  mounted_ = true;
  // Closed before the attach: never shown.
  if (st.dlg_ref && !st.dlg_ref->feedback.notify(uint8_t{1})) {
    // The removal is just posted, so the widget lives on for a while; dead_ keeps it from drawing
    // or stopping events until then.
    dead_ = true;
    remove_row();
    return;
  }
  st.rendered = false;
  start_settle_watch();
  auto g = ctx.lock();
  start_transition(false, g->meta, dialog_now());
}

void Dialog::remove_row() {
  post_dialog_removal(*node.ptr);
}

// Polls until the dialog has been drawn, then asks for one more update. With a first render at 250
// ms, the checks near 100 and 200 ms start a new watch and the one near 300 ms updates. The chain
// also ends when the dialog is dead or its node has no parent.
void Dialog::start_settle_watch() {
  UiNodePtr n = node.ptr;
  // The node is a parameter and not a capture: parameters are kept in the coroutine's frame,
  // whereas captures would die with this lambda while the coroutine still sleeps.
  auto watch = [](UiNodePtr n) -> orblib::Future<void> {
    auto pause = orblib::task::sleep_for(std::chrono::milliseconds(kSettleWatchMs));
    co_await pause;
    if (!n->parent()) co_return;
    // The wait does not run on the UI thread's behalf, so the widget's state is read and changed
    // in a posted callback.
    dialog_post(app_ev::RunWithWidget{n, [](WidgetAccess* a) {
                                        if (!a) return;
                                        Dialog* d =
                                            a->widget->widget_mut().as_any_mut().downcast<Dialog>();
                                        if (!d || d->dead()) return;
                                        if (d->st.rendered) {
                                          d->update_if_idle();
                                        } else {
                                          d->start_settle_watch();
                                        }
                                      }});
  };
  (void)orblib::task::spawn(watch(std::move(n)));
}

// A skipped request is not remembered here; a later event or call has to ask again.
void Dialog::update_if_idle() {
  if (node.ptr->status() & kFocusPendingBits) return;
  node.ptr->mark_need_update();
}

// Eases the controller's linear value. A controller at 0.5 gives 0.875 with dialog_curve, or plain
// 0.5 if the layer has no curve.
float Dialog::transition_value() const {
  if (!st.trans) return 1;
  const LayerAnimation& l = st.trans->layer;
  return l.props.curve ? l.props.curve(l.controller.value, l.props.curve_param)
                       : l.controller.value;
}

BackdropQuad Dialog::backdrop_quad(float w, float h, const UiContextMeta& meta) const {
  const std::optional<UiColor> bg = props.bg ? props.bg : UiColor::fg_with_alpha(kBackdropAlpha);
  return dialog_backdrop_quad(
      w, h, bg, st.trans ? std::optional<float>(transition_value()) : std::nullopt, meta);
}

// Animates if the context gives a duration and the props allow it. Otherwise the end state is
// reached at once: a closing dialog posts its removal, an opening one is marked for drawing
// without a transition.
void Dialog::start_transition(bool closing, const UiContextMeta& meta, uint64_t now_us) {
  const std::optional<uint64_t> d = anim_duration_for(meta, closing);
  if (d && props.animation) {
    LayerProps p;
    p.transition = SnapshotTransition::ScaleFade;
    p.curve = dialog_curve;
    AnimationController c;
    c.duration_us = *d;
    if (closing) {
      play_reverse(c, now_us, *node.ptr);
    } else {
      play_forward(c, now_us, *node.ptr);
    }
    // Stays empty without a trigger or when the trigger has no visible rect; the layer then starts
    // with no source rect.
    std::optional<Rect> from;
    if (props.trigger_wg) from = last_visible_rect(*props.trigger_wg, meta);
    st.trans.emplace();
    st.trans->layer.start(std::move(p), *node.ptr, c, from, SnapshotTransition::ScaleFade);
    // Applies the starting value now, so that a frame drawn before the first tick already shows
    // the transition's beginning.
    AnimatedLayer::apply(st.trans->layer.props, transition_value());
    node.ptr->mark(false);
    return;
  }
  if (closing) {
    remove_row();
  } else {
    node.ptr->mark(false);
  }
}

void Dialog::close_on_ui(const UiContextMeta& meta, uint64_t now_us) {
  if (dead_) return;
  // No transition means that the dialog stands fully open, so a complete closing transition
  // starts.
  if (!st.trans) {
    start_transition(true, meta, now_us);
    return;
  }
  // Already closing: turning it around again would restart its timing.
  if (st.trans->reversed()) return;
  // Closing mid-opening turns the running transition around from where it is.
  play_reverse(st.trans->layer.controller, now_us, *node.ptr);
  // The trigger may have moved since the opening, so its rect is read afresh. If it has none now,
  // the mode and source rect from the opening stay.
  if (props.trigger_wg) {
    if (auto r = last_visible_rect(*props.trigger_wg, meta)) {
      st.trans->layer.props.mode = 1;
      st.trans->layer.props.source_rect = *r;
    }
  }
  node.ptr->mark(false);
}

void Dialog::on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) {
  (void)ancestors;
  if (!st.trans) {
    // Nothing left to animate, so the node gives up its ticks.
    node.ptr->remove_ev_flags(WidgetEventFlags::TICK);
    return;
  }
  uint8_t code = 0;
  BackdropQuad quad;
  {
    // The lock covers just the tick and the quad. It is released before dialog_tick, which
    // receives the context itself.
    auto g = ctx.lock();
    code = AnimatedLayer::tick(st.trans->layer.props, st.trans->layer.controller, now_us, *node.ptr,
                               *g);
    // Computed before a finished transition is dropped, so the mask's alpha matches the value this
    // tick reached.
    quad = backdrop_quad(g->meta.view_scale.width, g->meta.view_scale.height, g->meta);
  }
  const DialogTick t = static_cast<DialogTick>(code);
  // From here on render draws without the layer, and a later close starts a new transition instead
  // of reversing this one.
  if (t == DialogTick::Shown) st.trans.reset();
  if (t == DialogTick::Hidden) {
    dead_ = true;  // nothing to draw while the removal is on its way
  }
  dialog_tick(t, *node.ptr, st.bg_vs_buf, quad, ctx, &post_dialog_removal);
}

// The child is laid out with the given constraints, but the dialog claims the whole area so that
// the mask can fill it. An unbounded side falls back to the view: an infinite width in an 800-wide
// view gives 800.
UnitLayoutRes Dialog::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const UnitLayoutRes r = kids_.child.run_layout(info, meta);
  const float w = std::isfinite(info.width) ? info.width : meta.view_scale.width;
  const float h = std::isfinite(info.height) ? info.height : meta.view_scale.height;
  const Rect limits = Rect::from_pos_size(info.pos, {w, h});
  fallback_area_ = r.rect().clip_to(limits);
  return {info.pos, {w, h}};
}

UiWidgetRect Dialog::place_impl(const Rect& rect, UiContextData& ctx) {
  (void)kids_.child.run_place(rect, ctx);
  return UiWidgetRect::both(rect);
}

void Dialog::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (dead_) return;
  kids_.child.run_prepare_render(rect, ctx);
  // The snapshot covers the first scale region down the first children, else the dialog.
  snapshot_area_ = rect.visible;
  UiWidget* w = &kids_.child;
  // The walk comes after the child's prepare, so it reads the region's rect as that pass left it.
  // It goes down at most 64 levels; a region with an empty rect also ends it, and the snapshot
  // then covers the dialog's visible rect.
  for (int depth = 0; w && depth < 64; ++depth) {
    if (auto* region = w->widget_mut().as_any_mut().downcast<DialogScaleRegion>()) {
      if (region->rects.visible.width() > 0 && region->rects.visible.height() > 0)
        snapshot_area_ = region->rects.visible;
      break;
    }
    UiWidgetChildren& kids = w->widget_mut().children();
    w = kids.len() > 0 ? &kids.get_mut(0) : nullptr;
  }
  if (st.trans) TopLayer::prepare_row(st.trans->layer.props, snapshot_area_, *node.ptr, ctx);
}

void Dialog::render_impl(UiContextData& ctx) {
  if (dead_) return;
  st.rendered = true;
  const BackdropQuad quad =
      backdrop_quad(ctx.meta.view_scale.width, ctx.meta.view_scale.height, ctx.meta);
  // The mask is pushed before the child is rendered, which puts the card on top of it.
  auto range = RenderLayer::push_colored_ops(ctx, quad.pos, quad.color);
  if (!st.trans) {
    st.bg_vs_buf.reset();
    kids_.child.run_render(ctx);
    return;
  }
  // Remembers which ops of which frame hold the mask, for dialog_tick to use while the transition
  // runs. Without a transition the record is dropped above.
  if (range) st.bg_vs_buf = RenderRecord{ctx.frame_token, range->first, range->second};
  const bool dirty = kids_.child.ui_node() && kids_.child.ui_node()->is_dirty();
  AnimatedLayer::render(st.trans->layer.props, dirty, ctx, [&] { kids_.child.run_render(ctx); });
}

// Scroll events are handed back, and so is everything once the dialog is dead. All other events
// stop here, even those that cause no action, which keeps them from what lies below the dialog.
UiEventResult Dialog::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                   UiContext& ctx) {
  (void)ancestors;
  (void)ctx;
  const uint8_t kind = item->ev.kind;
  if (kind == UiEventKind::SCROLL || kind == UiEventKind::SCROLL_END) {
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  if (dead_) return {UiEventResult::NOT_CONSUMED, std::move(item)};
  bool tap = false;
  bool escape = false;
  if (kind == UiEventKind::GESTURE) {
    if (const auto* g = std::get_if<GestureEvent>(&item->ev.payload)) {
      tap = g->kind == GestureEvent::Tap;
    }
  } else if (kind == UiEventKind::KEY) {
    if (const auto* k = std::get_if<ui_ev::Key>(&item->ev.payload)) {
      // Acts on the press alone, so releasing the key does not call on_close a second time.
      escape = k->physical_key.code == kEscapeKeyCode && k->state == ElementState::Pressed;
    }
  }
  if (tap) node.ptr->notify_updated();
  if (kind != UiEventKind::FOCUS) update_if_idle();
  item.reset();
  // Escape ignores mask_close: with mask_close false a tap does nothing, while Escape still calls
  // on_close. The callback comes last, after the event is finished with, since it may close this
  // dialog.
  if (props.on_close && st.dlg_ref && (escape || (tap && props.mask_close))) {
    props.on_close(*st.dlg_ref);
  }
  return {UiEventResult::STOP, nullptr};
}

void UiDialog::open(UiDialogRef& out, const UiNodePtr& opener, UiNodePtr node,
                    orblib::DataNotifier<uint8_t> feedback, orblib::DataNotifier<> on_closed,
                    DialogProps props) {
  uint16_t mask = kDialogEventMask;
  if (props.on_close) mask |= WidgetEventFlags::KEY_FOCUS;
  node->add_ev_flags(mask);
  node->mark_need_update();
  // The handle is written before the post, so out is already usable when the event is handled.
  out = UiDialogRef{node, feedback, on_closed};
  auto widget = std::make_unique<Dialog>(node, std::move(props), out);
  UiNodePtr root = opener ? opener->root() : UiNodePtr{};
  // Ownership passes to the packet together with its deleter. If the event is dropped undelivered,
  // the deleter runs the Dialog's destructor, which answers the waiters with 0.
  dialog_post(app_ev::PushTopLayer{
      std::move(root),
      app_ev::LayerPacket{Boxed<UiWidget>(widget.release(), [](UiWidget* w) { delete w; }), {}}});
}

// ---- configuration and building ---------------------------------------------------------

DialogState new_dialog_state(UiWidgetBox content) {
  DialogState s;
  s.cfg.content = std::move(content);
  s.cfg.node = UiNode::new_node();
  s.cfg.feedback.emplace();
  s.cfg.on_closed.emplace();
  s.dlg = UiDialogRef{s.cfg.node, *s.cfg.feedback, *s.cfg.on_closed};
  return s;
}

namespace {

UiWidgetBox dialog_padded_section(BoxInsets insets, UiWidgetBox child) {
  StyledBoxRawProps p;
  p.padding = insets;
  p.child = std::move(child);
  return make_widget<StyledBoxRaw>(std::move(p));
}

}  // namespace

// Node, notifiers, placement and paddings come from the template, but the desc's callback, colours
// and flags replace the template's even when left at their defaults: a template with mask_close
// false becomes true under a default desc. A missing header or footer leaves the template's own in
// place.
DialogCfg dialog_frame(DialogContentSpec desc, DialogCfg tmpl) {
  DialogCfg cfg = std::move(tmpl);
  if (desc.header) {
    UiWidgetBox header = dialog_padded_section({6, 4, 6, 4}, std::move(desc.header));
    cfg.header = make_widget<ThemeBox>(std::move(header), dialog_theme);
  }
  cfg.content = dialog_padded_section({5, 6, 5, 6}, std::move(desc.content));
  if (desc.footer) cfg.footer = dialog_padded_section({10, 6, 5, 6}, std::move(desc.footer));
  cfg.on_close = std::move(desc.on_close);
  cfg.card_color = desc.card_color;
  cfg.card_radius = desc.card_radius;
  cfg.mask_close = desc.mask_close;
  cfg.no_scroll = desc.no_scroll;
  cfg.animation = desc.animation;
  cfg.trigger_from_opener = desc.trigger_from_opener;
  cfg.close_button = desc.close_button;
  return cfg;
}

// For a 1000-wide area and view with divisor 1.3 and minimum 480, the width is min(1000, 984,
// 769.2), so the card spans 115 to 884. At 300 wide the minimum exceeds the room, and 300 - 6 =
// 294 wins, spanning 3 to 297. Sizes below zero become 0.
Rect dialog_place_rule(const Rect& avail, float view_width, float divisor, float minimum) {
  const float w = avail.right - avail.left;
  const float margin = view_width >= 480 ? 16.0f : 6.0f;
  const float width = std::min({w, w - margin, std::max(w / divisor, minimum)});
  const float x = avail.left + (w - width) / 2;
  const float y = avail.top;
  const float height = (avail.bottom - avail.top) - 16;
  const float rx = std::round(x);
  const float ry = std::round(y);
  return {rx, ry, rx + std::round(std::max(width, 0.0f)), ry + std::round(std::max(height, 0.0f))};
}

UiWidgetBox dialog_scroll_wrap(UiWidgetBox child) {
  ScrollBoxProps p;
  p.child = std::move(child);
  return make_widget<VScrollBox>(std::move(p));
}

const std::string_view kDialogCloseCross =
    R"(<svg width="24" height="24" viewBox="0 0 24 24"><path d="M5.47 6.53 6.53 5.47 12 10.94 17.47 5.47 18.53 6.53 13.06 12 18.53 17.47 17.47 18.53 12 13.06 6.53 18.53 5.47 17.47 10.94 12z"/></svg>)";

UiWidgetBox inline_svg_icon_widget(const UiDialogRef& dlg, SharedDialogClose on_close) {
  IconProps ip;
  ip.icon = IconBytes::of_static(kDialogCloseCross);
  ip.size = 18;
  IconButtonOpts<ButtonOnClickPlain> opts;
  opts.icon_widget = make_widget<Icon>(std::move(ip));
  opts.insets = BoxInsets{3, 3, 3, 3};
  // A press closes at once: the dialog's close needs no keyboard focus first.
  opts.no_focus = true;
  opts.on_click = [dlg, on_close = std::move(on_close)] {
    DialogCloseCallback cb;
    // The callback is copied out and the lock ends with this statement, so the callback runs
    // unlocked and may use the shared slot itself.
    if (on_close) cb = *on_close->lock();
    if (cb) cb(dlg);
  };
  return icon_button<ButtonOnClickPlain>(std::move(opts));
}

std::shared_ptr<orblib::TinyLockRaw<SharedNodeLists>> new_shared_node_lists() {
  auto lists = std::make_shared<orblib::TinyLockRaw<SharedNodeLists>>();
  lists->lock()->node = UiNode::new_node();
  return lists;
}

void build_dialog(UiDialogRef& out, DialogCfg cfg, const UiNodePtr& opener) {
  if (!cfg.node) cfg.node = UiNode::new_node();
  if (!cfg.feedback) cfg.feedback.emplace();
  if (!cfg.on_closed) cfg.on_closed.emplace();
  const UiDialogRef handle{cfg.node, *cfg.feedback, *cfg.on_closed};

  // One close function behind the mask, Escape and the close button.
  SharedDialogClose shared = std::make_shared<orblib::TinyLockRaw<DialogCloseCallback>>();
  // Must be read before the next line moves the callback away.
  const bool has_close = static_cast<bool>(cfg.on_close);
  *shared->lock() = std::move(cfg.on_close);

  // The card's column: header, content, footer, each scrollable.
  ChildList rows;
  if (cfg.header) rows.items.push_back(dialog_scroll_wrap(std::move(cfg.header)));
  UiWidgetBox content = std::move(cfg.content);
  if (!content) content = empty_box_new_boxed();
  // The padding goes inside the scroll box, so it scrolls along with the content. With no_scroll
  // just the content loses its scroll box; header and footer keep theirs.
  if (!cfg.content_padding.is_zero()) {
    content = dialog_padded_section(cfg.content_padding, std::move(content));
  }
  if (!cfg.no_scroll) content = dialog_scroll_wrap(std::move(content));
  rows.items.push_back(std::move(content));
  if (cfg.footer) rows.items.push_back(dialog_scroll_wrap(std::move(cfg.footer)));
  FlexColumn::Props col;
  col.children = std::move(rows);
  UiWidgetBox column = make_widget<FlexColumn>(std::move(col));

  LimitedBoxRawProps lim;
  lim.limits.v = LimitedBoxLimits::Callback(dialog_min_width_limits);
  lim.child = std::move(column);
  UiWidgetBox limited = make_widget<LimitedBoxRawTopBottom>(std::move(lim));

  CardProps card = default_box_props();
  card.padding = cfg.card_padding;
  if (cfg.card_color) card.color = cfg.card_color;
  if (cfg.card_radius) card.radius = BorderRadius::all(*cfg.card_radius);
  card.shadow = BoxShadow{BoxShadowTy::ThemeColor, {Color::from_u32(0xff000000), {1, 1}, 5}};
  card.child = std::move(limited);
  UiWidgetBox body = make_widget<Card>(std::move(card));

  if (!cfg.no_size_transition) {
    SizeTransitionBoxProps stp;
    stp.child = std::move(body);
    body = make_widget<SizeTransitionBox>(std::move(stp));
  }
  // The button needs a callback as well as the flag, as it would have nothing to call. It wraps
  // the size transition, so it is placed relative to the box being resized.
  if (cfg.close_button && has_close) {
    RelativeToProps rel;
    rel.content = std::move(body);
    rel.children.push_back(std::make_unique<RelativeToOfFn>(inline_svg_icon_widget(handle, shared),
                                                            dialog_close_placement, 24.0f));
    body = make_widget<RelativeTo>(std::move(rel));
  }
  if (cfg.placement == DialogPlacement::ContentWidth) {
    body = make_widget<ContentWidth>(std::move(body));
  } else {
    const bool half = cfg.placement == DialogPlacement::HalfWidth;
    // In 1000 units of room, half width gives 500 and the other rule about 769. In 400 units, half
    // width gives its minimum of 240.
    const float divisor = half ? 2.0f : 1.3f;
    const float minimum = half ? 240.0f : 480.0f;
    RelativeBoxProps rb;
    rb.child = std::move(body);
    // Runs at layout time, so the card follows changes of the view's size. The rule sees just the
    // part of the offered rect that lies in the visible area.
    rb.size = [divisor, minimum](UiWidgetBox&, const UiLayoutInfo& info,
                                 const UiContextMeta& meta) {
      const Rect avail =
          Rect::from_pos_size(info.pos, {info.width, info.height}).clip_to(visible_area(meta));
      const Rect r = dialog_place_rule(avail, meta.view_scale.width, divisor, minimum);
      return UiLayoutInfo{{r.left, r.top}, r.right - r.left, r.bottom - r.top};
    };
    body = make_widget<RelativeBox>(std::move(rb));
  }
  // prepare_render_impl finds this region by following first children, so a wrapper added outside
  // it must keep it on that path, or the transition would cover the whole dialog.
  body = make_widget<DialogScaleRegion>(std::move(body));
  CenterProps cp;
  cp.child = std::move(body);
  StyledBoxRawProps sp;
  sp.child = make_widget<Center>(std::move(cp));
  ResponsiveProps resp;
  resp.call_after_mounted = true;
  resp.child.emplace(std::move(sp));
  resp.callback = dialog_padding_callback(cfg.mask_close);
  // Built as its concrete type first, because the VIEW flag is set on its node before the widget
  // is boxed.
  auto responsive = std::make_unique<Responsive>(std::move(resp));
  responsive->node.ptr->add_ev_flags(WidgetEventFlags::VIEW);
  UiWidgetBox tree(std::move(responsive));

  DialogProps props;
  // Without a callback on_close stays empty, so a tap or Escape is still stopped by the dialog but
  // closes nothing.
  if (has_close) {
    props.on_close = [shared](const UiDialogRef& d) {
      DialogCloseCallback cb = *shared->lock();
      if (cb) cb(d);
    };
  }
  props.child = std::move(tree);
  if (cfg.trigger_from_opener) props.trigger_wg = opener;
  props.mask_close = cfg.mask_close;
  props.animation = cfg.animation;
  // The opener still picks the window when it is not the trigger. The node and notifiers are those
  // in handle, so the close button and out act on the same dialog.
  UiDialog::open(out, opener, cfg.node, *cfg.feedback, *cfg.on_closed, std::move(props));
}

}  // namespace orbgui
