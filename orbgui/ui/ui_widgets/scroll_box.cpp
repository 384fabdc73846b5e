/*
 * Implements a box that scrolls one child along an axis and draws its scroll bar. Wheel, drag, key
 * and bubbled requests either set the offset at once or feed st.scroll, whose motion on_tick turns
 * into offsets while the node asks for ticks. Offsets live in st.scroll_pos: raw is the exact
 * position, display the one rounded to device pixels and used for placing. Layout gives the
 * content length, place the child rects and prepare the thumb rect that drags are tested against,
 * so the passes run in that order. Causes of scrolling collect as bits for on_status_change to
 * report.
 */
#include "orbgui/ui/ui_widgets/scroll_box.h"

#include <algorithm>
#include <cmath>

#include "orbgui/platform/key_code.h"
#include "orbgui/text/edit/text_edit_ev.h"
#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orblib/common/debug_text.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

// The gesture recogniser's scroll-axis traits of a node.
constexpr uint8_t kScrollAxisHorizontal = 4;
constexpr uint8_t kScrollAxisVertical = 8;
constexpr uint8_t kScrollAxisAny = 16;

constexpr uint64_t kTickGraceUs = 200'000;
constexpr float kSameLen = 0.2f;

ScrollBoxClockFn g_scroll_clock = nullptr;

SelectRegionWrapFn& select_region_wrap() {
  static SelectRegionWrapFn fn;
  return fn;
}

bool finite_rect(const Rect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) &&
         std::isfinite(r.bottom);
}

}  // namespace

void debug_fmt(std::string& out, ScrollCause c) {
  // Indexed by the enumerator's value, so the order has to follow ScrollCause; a value outside
  // prints "?".
  static constexpr const char* kNames[] = {"Momentum", "ScrollBar", "EnsureVisible", "Key",
                                           "Reclamp"};
  const auto i = static_cast<size_t>(c);
  out += i < 5 ? kNames[i] : "?";
}

void set_scroll_box_clock(ScrollBoxClockFn fn) {
  g_scroll_clock = fn;
}
uint64_t scroll_box_clock_now() {
  return g_scroll_clock ? g_scroll_clock() : ui_time_now();
}
void set_select_region_wrap(SelectRegionWrapFn fn) {
  select_region_wrap() = std::move(fn);
}

// Rounds to the nearest device pixel, alike on both sides of zero: at scale 2, 10.3 becomes 20.6,
// then 21, and returns 10.5. The addend just below one half keeps a value just below one half from
// rounding up. The scale must not be 0.
float scroll_snap_px(float v, float s) {
  const float x = v * s;
  const float sign = x < 0 ? -1.0f : (x > 0 ? 1.0f : 0.0f);
  return std::trunc(x + 0.49999997f * sign) / s;
}

// Finds the thumb on track t for thickness k, minimum length n, offset o and content length c. A
// track of 100, content of 400 and minimum of 20 give a length of (100 - 20) * 100 / 400 + 20 =
// 40; an offset of 300 then moves it by 300 / (300 / 60) = 60, flush with the end.
Rect scroll_thumb_rect(const Rect& t, bool vertical, float k, float n, float o, float c) {
  const float t0 = vertical ? t.top : t.left;
  const float t1 = vertical ? t.bottom : t.right;
  const float v = t1 - t0;
  if (!(v > 0)) return {};
  float a0 = t0, a1 = t1;
  if (c != 0 && c > v) {
    // A minimum longer than the track would push the thumb out of it.
    const float len = std::min((v - n) * (v / c) + n, v);
    // If the thumb is as long as the track, the inner division gives infinity and the shift is 0.
    a0 = t0 + o / ((c - v) / (v - len));
    a1 = a0 + len;
  }
  const float x1 = vertical ? t.right : t.bottom;
  const float x0 = x1 - k;
  Rect r = vertical ? Rect{x0, a0, x1, a1} : Rect{a0, x0, a1, x1};
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  return r;
}

// ---- OnEventChild ----

UnitLayoutRes OnEventChild::layout_impl(const UiLayoutInfo& info, UiContextMeta&) {
  return {info.pos, {info.width, info.height}};
}

UiEventResult OnEventChild::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                         UiContext& ctx) {
  UiWidget* parent = ancestors.next();
  if (!parent)
    ORB_FATAL("internal error: no ancestor (orbgui/src/ui/ui_widgets/on_event_child:47)");
  return parent->widget_mut().handle_event(std::move(item), ancestors, ctx);
}

// ---- props and state ----

template <class Axis>
void ScrollBoxPropsOf<Axis>::debug_fmt(std::string& out) const {
  orblib::DebugStruct d(out, "ScrollBoxProps");
  d.field("child", child);
  if (on_scroll) {
    d.opaque_field("on_scroll");
  } else {
    d.field("on_scroll", std::monostate{});
  }
  d.field("inherit", inherit)
      .field("no_select_region", no_select_region)
      .field("pass_lay_lmt", pass_lay_lmt)
      .field("expand", expand)
      .field("stick_to_end", stick_to_end)
      .field("overscroll", overscroll)
      .field("hide_scroll_bar", hide_scroll_bar)
      .field("render_no_scissor", render_no_scissor)
      .finish();
}

template <class Axis>
void ScrollBox<Axis>::State::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "State")
      .field("end_sticking", end_sticking)
      .field("_anime_tick", anime_tick)
      .field("scroll_cause", scroll_cause)
      .field("scroll_pos", scroll_pos)
      .field("box_size", box_size)
      .field("child_rects", child_rects)
      .field("drag", drag)
      .field("thumb_rect", thumb_rect)
      .field("scroll", scroll)
      .field("anime_tick_last_set", anime_tick_last_set)
      .finish();
}

template <class Axis>
void ScrollBox<Axis>::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "ScrollBox")
      .field("_p", std::monostate{})
      .field("ui_node", node)
      .field("st", st)
      .field("props", props)
      .finish();
}

// ---- construction and operations ----

template <class Axis>
ScrollBox<Axis>::ScrollBox(Props p) : props(std::move(p)) {
  // The bar asks for gestures by itself, so thumb drags arrive even when the box's own node does
  // not ask for them.
  kids_.bar.node.ptr->add_ev_flags(WidgetEventFlags::GESTURE);
  node.ptr->mark(false);
  UiWidgetBox content = std::move(props.child);
  // The wrapper is applied here once, so it has to be set before the box is built to have an
  // effect.
  if (!props.no_select_region && content && !content.aux_flag() && select_region_wrap()) {
    content = select_region_wrap()(std::move(content));
  }
  kids_.child = std::move(content);
  // The passes call the child without a null check, so an empty content becomes an EmptyBox.
  if (!kids_.child) kids_.child = make_widget<EmptyBox>();
  const bool over = props.overscroll.value_or(false);
  // Content drags reach the box itself, so with overscroll it also wants gestures.
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::KEY_FOCUS |
                         WidgetEventFlags::BUBBLED | (over ? WidgetEventFlags::GESTURE : 0));
  st.scroll.set_overflow(over);
  node.ptr->set_flags(over ? kScrollAxisAny
                           : (kVertical ? kScrollAxisVertical : kScrollAxisHorizontal));
  st.end_sticking = props.stick_to_end;
}

template <class Axis>
float ScrollBox<Axis>::scroll_box_overflow(float content_len) const {
  // How far the content can scroll: 400 in a viewport of 100 gives 300, content that fits gives 0.
  return std::max(content_len - viewport_len(), 0.0f);
}

template <class Axis>
void ScrollBox<Axis>::note_cause(ScrollCause cause) {
  if (!props.on_scroll) return;
  // One bit per cause, so several scrolls before the next report merge and a repeated cause is
  // reported once.
  st.scroll_cause |= static_cast<uint8_t>(1u << static_cast<uint8_t>(cause));
  node.ptr->mark_need_update();
}

// Moves within the range 0 to overflow() and notes the cause; an offset that clamps to the present
// one has no effect. The display value stays exact until the next snap_display.
template <class Axis>
void ScrollBox<Axis>::scroll_box_scroll_to(ScrollCause cause, float offset) {
  if (std::isnan(offset)) return;
  offset = std::clamp(offset, 0.0f, overflow());
  if (offset == st.scroll_pos.raw) return;
  st.scroll_pos.raw = st.scroll_pos.display = offset;
  node.ptr->mark(false);
  note_cause(cause);
}

// Does not clamp, so overscroll can carry the offset beyond either end; the cause is noted as
// Momentum.
template <class Axis>
void ScrollBox<Axis>::scroll_box_set_offset(float offset) {
  if (!std::isfinite(offset) || offset == st.scroll_pos.raw) return;
  st.scroll_pos.raw = st.scroll_pos.display = offset;
  node.ptr->mark(false);
  note_cause(ScrollCause::Momentum);
}

// Stops the motion but keeps ticks coming: bit 0 of anime_tick is cleared and the time restarted,
// so on_tick drops the flag once kTickGraceUs has passed.
template <class Axis>
void ScrollBox<Axis>::scroll_box_reset_motion(uint64_t now) {
  st.scroll.reset();
  st.anime_tick &= static_cast<uint8_t>(~1u);
  st.anime_tick_last_set = now;
  node.ptr->add_ev_flags(WidgetEventFlags::TICK);
}

template <class Axis>
void ScrollBox<Axis>::start_ticks(uint64_t now) {
  st.anime_tick |= 1;
  st.anime_tick_last_set = now;
  node.ptr->add_ev_flags(WidgetEventFlags::TICK);
}

template <class Axis>
void ScrollBox<Axis>::stop_ticks() {
  node.ptr->remove_ev_flags(WidgetEventFlags::TICK);
}

template <class Axis>
bool ScrollBox<Axis>::requests_ticks() const {
  return (node.ptr->own_ev_flags() & WidgetEventFlags::TICK) != 0;
}

template <class Axis>
bool ScrollBox<Axis>::shows_bar() const {
  // Uses the length that layout evened out against the box, so a rounding difference does not
  // bring up a bar.
  return !props.hide_scroll_bar && viewport_len() < st.scroll_pos.content_len_raw;
}

template <class Axis>
void ScrollBox<Axis>::snap_display(float scale) {
  st.scroll_pos.display = scroll_snap_px(st.scroll_pos.raw, scale);
}

// ---- passes ----

template <class Axis>
void ScrollBox<Axis>::provide_to_descendants(UiContextMeta& meta, uint8_t phase) {
  // Pushes an empty entry in each phase but rendering; layout, place and prepare then fill in the
  // viewport.
  if (props.inherit && phase != UiProvidePhase::RENDER) meta.provide(ScrollInherited{});
}

template <class Axis>
void ScrollBox<Axis>::update_impl(UiContextData& ctx) {
  scale_ = ctx.meta.view_scale.scale;
  snap_display(scale_);
  ScrollingScope scope(ctx.meta, requests_ticks());
  kids_.child.run_update(ctx);
  kids_.bar.update(ctx);
}

template <class Axis>
UnitLayoutRes ScrollBox<Axis>::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (props.inherit) {
    ScrollInherited* inh = meta.nearest<ScrollInherited>();
    if (!inh) ORB_FATAL("internal error: no ScrollInherited (scroll_box:469)");
    inh->lay_info = info;
  }
  scale_ = meta.view_scale.scale;
  // The child is laid out at its scrolled position: with a display offset of 120, a box at y 0
  // gives it y -120.
  const float d = st.scroll_pos.display;
  UiLayoutInfo in = info;
  if constexpr (kVertical) {
    in.pos.y -= d;
    // An endless limit lets the content take its natural length along the axis.
    if (!props.pass_lay_lmt) in.height = INFINITY;
  } else {
    in.pos.x -= d;
    if (!props.pass_lay_lmt) in.width = INFINITY;
  }
  UnitLayoutRes cr;
  {
    ScrollingScope scope(meta, requests_ticks());
    cr = kids_.child.run_layout(in, meta);
  }
  const float cw = cr.size.width, ch = cr.size.height;
  float bw = 0, bh = 0;
  if constexpr (kVertical) {
    bw = std::isinf(cw) ? meta.view_scale.width : cw;
    // The box shrinks to short content and stops at the offered height; a NaN content height takes
    // all of it.
    bh = std::isnan(ch) ? info.height : std::min(info.height, ch);
  } else {
    bh = std::isinf(ch) ? meta.view_scale.height : ch;
    bw = std::isnan(cw) ? info.width : std::min(info.width, cw);
  }
  if (props.expand.horizontal() && std::isfinite(info.width)) bw = info.width;
  if (props.expand.vertical() && std::isfinite(info.height)) bh = info.height;
  st.box_size = {bw, bh};
  const float box_len = kVertical ? bh : bw;
  const float content = kVertical ? ch : cw;
  // Content of 100.1 in a box of 100 counts as 100, which keeps the box from scrolling by a
  // fraction.
  st.scroll_pos.content_len_raw = std::fabs(box_len - content) <= kSameLen ? box_len : content;
  const float raw_len = st.scroll_pos.content_len_raw;
  // Rounded up to whole device pixels: at scale 2, 100.3 becomes 201 / 2 = 100.5.
  st.scroll_pos.content_len = std::isinf(raw_len) ? raw_len : std::ceil(raw_len * scale_) / scale_;
  return {info.pos, st.box_size};
}

template <class Axis>
UiWidgetRect ScrollBox<Axis>::place_impl(const Rect& r, UiContextData& ctx) {
  if (props.inherit) {
    ScrollInherited* inh = ctx.meta.nearest<ScrollInherited>();
    if (!inh) ORB_FATAL("internal error: no ScrollInherited (scroll_box:510)");
    inh->lay_info = {r.pos(), r.width(), r.height()};
  }
  scale_ = ctx.meta.view_scale.scale;
  const float len = hi(r) - lo(r);
  // Content may have shrunk or the box grown since the offset was set: 300 with content 250 in a
  // box of 100 comes back to 150. Left alone during a drag or motion, which with overscroll may
  // hold the offset beyond the ends.
  if (st.scroll_pos.raw > 0 && !st.scroll.dragging && !st.scroll.is_active()) {
    const float max = std::max(st.scroll_pos.content_len - len, 0.0f);
    const float target = std::clamp(st.scroll_pos.raw, 0.0f, std::isnan(max) ? 0.0f : max);
    if (target != st.scroll_pos.raw) {
      st.scroll_pos.raw = st.scroll_pos.display = target;
      node.ptr->mark(false);
      note_cause(ScrollCause::Reclamp);
    }
    snap_display(scale_);
  }
  // Box top 0, display offset 120 and content 400 place the child from -120 to 280.
  const float t = lo(r) - st.scroll_pos.display;
  const float b = std::max(t + st.scroll_pos.content_len, std::min(hi(r), t));
  const Rect cr = kVertical ? Rect{r.left, t, r.right, b} : Rect{t, r.top, b, r.bottom};
  {
    ScrollingScope scope(ctx.meta, requests_ticks());
    st.child_rects = kids_.child.run_place(cr, ctx);
  }
  return UiWidgetRect::both(r);
}

template <class Axis>
Rect ScrollBox<Axis>::track_of(const Rect& r, float k) const {
  if constexpr (kVertical) return {r.right - k, r.top, r.right, r.bottom};
  return {r.left, r.bottom - k, r.right, r.bottom};
}

template <class Axis>
void ScrollBox<Axis>::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  const Rect& p = rect.reactive;
  scale_ = ctx.meta.view_scale.scale;
  // The prepare pass pushed a fresh viewport too; descendants that bring rows into view
  // read it here, so it holds the box's rect as in place.
  if (props.inherit) {
    if (ScrollInherited* inh = ctx.meta.nearest<ScrollInherited>()) {
      inh->lay_info = {p.pos(), p.width(), p.height()};
    }
  }
  bool changed = false;
  // The changed flag tells a new size of content or box from scrolling by the user. The previous
  // rect has to be read before register_node_rect stores the new one.
  if (props.stick_to_end && st.end_sticking) {
    const Rect prev = node.ptr->visible_rect();
    const float dp = (hi(p) - lo(p)) - (hi(prev) - lo(prev));
    changed = ctx_changes_any(ctx.changes) || kids_.child.ui_node()->needs_layout() ||
              std::fabs(dp) > kSameLen;
  }
  this->register_node_rect(rect, ctx);
  Renderers::push_region_clip(ctx, p.clip_to(Renderers::current_clip(ctx)));
  {
    ScrollingScope scope(ctx.meta, requests_ticks());
    kids_.child.run_prepare_render(st.child_rects, ctx);
  }
  Renderers::pop_region_clip(ctx);

  Rect track;
  if (!shows_bar()) {
    // Reset so that a hidden bar leaves no old thumb to grab.
    st.thumb_rect = {};
  } else {
    const ScrollbarStyle& sb = ctx.meta.theme().scrollbar;
    track = track_of(p, sb.thickness);
    st.thumb_rect = scroll_thumb_rect(track, kVertical, sb.thickness, sb.min_thumb_len,
                                      st.scroll_pos.display, st.scroll_pos.content_len);
  }
  {
    ScrollingScope scope(ctx.meta, requests_ticks());
    kids_.bar.prepare_render(UiWidgetRect::both(track), ctx);
  }

  if (props.stick_to_end) {
    // Within three device pixels of the end counts as the end.
    const float limit = 3.0f / scale_ + st.scroll_pos.display;
    const float m = overflow();
    if (!changed) {
      // Nothing changed size, so scrolling decides: leaving the end releases it, returning to it
      // sticks again.
      st.end_sticking = m <= limit;
    } else if (m > limit) {
      // The end moved away while the box was stuck to it. Motion is stopped so that it does not
      // pull elsewhere, and the mark asks for a frame at the new end: an overflow of 350 against a
      // limit of 301 sets raw to 350. This jump is not noted for on_scroll.
      scroll_box_reset_motion(scroll_box_clock_now());
      st.scroll_pos.raw = m;
      snap_display(scale_);
      node.ptr->mark(false);
    }
  }
}

template <class Axis>
void ScrollBox<Axis>::render_impl(UiContextData& ctx) {
  const float s = ctx.meta.view_scale.scale;
  const Rect nr = node.ptr->visible_rect();
  {
    ScrollingScope scope(ctx.meta, requests_ticks());
    if (props.render_no_scissor) {
      kids_.child.run_render(ctx);
    } else {
      const Rect view{0, 0, ctx.meta.view_scale.width, ctx.meta.view_scale.height};
      const Rect vis = nr.clip_to(view).clip_to(Renderers::current_clip(ctx));
      // Less than one whole device pixel in either direction shows nothing, so the child is not
      // rendered.
      if (std::trunc(vis.width() * s) >= 1 && std::trunc(vis.height() * s) >= 1) {
        auto [prev, n] = RenderOps::push_clip(Renderers::current(ctx), ctx.render, vis);
        kids_.child.run_render(ctx);
        RenderOps::pop_clip(Renderers::current(ctx), ctx.render, prev, n);
      }
    }
  }
  // Painted after the content and outside its clip, so the bar lies on top.
  if (!shows_bar()) return;
  const ScrollbarStyle& sb = ctx.meta.theme().scrollbar;
  const Rect track = track_of(nr, sb.thickness);
  Renderer::fill_rect(ctx, track, sb.track_color.to_u32());
  const Rect th = scroll_thumb_rect(track, kVertical, sb.thickness, sb.min_thumb_len,
                                    st.scroll_pos.display, st.scroll_pos.content_len);
  const float w = th.width(), h = th.height();
  if (!(w > 0) || !(h > 0)) return;
  // Cap radius, limited so that the two round ends fit into a short thumb.
  const float g = std::min(sb.thickness / 2, std::min(w, h) / 2);
  if (!(g > 0)) return Renderer::fill_rect(ctx, th, sb.thumb_color.to_u32());
  // The caps' rows: distances u from the cap centre line, sampled one device pixel apart
  // on either coordinate of the quarter circle, farthest first.
  pill_.clear();
  // Going to 45 degrees is enough, since each step adds both coordinates of the circle point. For
  // g 4 at scale 1, count is 3 and the steps 0 to 3 give 0, 4, 1, 3.87, 2, 3.46, 3 and 2.65.
  const int count = static_cast<int>(std::ceil(g * s / std::sqrt(2.0f)));
  thread_local std::vector<float> us;
  us.clear();
  for (int i = 0; i <= count; ++i) {
    const float a = std::min(static_cast<float>(i) / s, g);
    us.push_back(a);
    us.push_back(std::sqrt(std::max(g * g - a * a, 0.0f)));
  }
  std::sort(us.begin(), us.end(), std::greater<>());
  us.erase(std::unique(us.begin(), us.end()), us.end());
  // Along the axis a runs from a0 to a1; across it from c0 to c1.
  const float a0 = kVertical ? th.top : th.left, a1 = kVertical ? th.bottom : th.right;
  const float c0 = kVertical ? th.left : th.top, c1 = kVertical ? th.right : th.bottom;
  // Adds the two edge points of one row; at u = g they are closest together, at u = 0 they span
  // the thumb's full width.
  auto push_row = [&](float a, float u) {
    const float half = std::sqrt(std::max(g * g - u * u, 0.0f));
    const float l = c0 + g - half, r = c1 - g + half;
    if constexpr (kVertical) {
      pill_.push_back({l, a});
      pill_.push_back({r, a});
    } else {
      pill_.push_back({a, l});
      pill_.push_back({a, r});
    }
  };
  // From the start tip to full width, then from full width to the end tip; the gap between the two
  // u = 0 rows is the straight middle.
  for (float u : us) push_row(a0 + g - u, u);
  for (auto it = us.rbegin(); it != us.rend(); ++it) push_row(a1 - g + *it, *it);
  RenderLayer::push_colored_ops(ctx, pill_, sb.thumb_color.to_u32());
}

// ---- reporting, events, ticks ----

template <class Axis>
void ScrollBox<Axis>::on_status_change(UiWidgetAncestors& ancestors, UiContext& ctx) {
  if (st.scroll_cause == 0) return;
  const uint8_t causes = std::exchange(st.scroll_cause, 0);
  // The callback is moved out while it runs, so it can replace on_scroll without destroying
  // itself. As note_cause sees no listener meanwhile, scrolls made by the callback are not
  // reported unless it has installed a new one. The box has to outlive the call.
  ScrollCallback<Axis> cb = std::move(props.on_scroll);
  props.on_scroll = nullptr;
  if (!cb) return;
  for (uint8_t c = 0; c <= 4; ++c) {
    if (causes & (1u << c)) cb(static_cast<ScrollCause>(c), *this, ancestors, ctx);
  }
  if (!props.on_scroll) props.on_scroll = std::move(cb);
}

// Works from the drag's start rather than step by step, so rounding does not add up. With a
// viewport of 100, content of 400 and a thumb of 40, moving by 10 scrolls by 10 * 300 / 60 = 50.
template <class Axis>
void ScrollBox<Axis>::thumb_drag_to(Offset p) {
  const Rect nr = node.ptr->visible_rect();
  const float v = hi(nr) - lo(nr);
  const float c = st.scroll_pos.content_len;
  const float thumb_len = kVertical ? st.thumb_rect.height() : st.thumb_rect.width();
  float offset = 0;
  if (!(v >= c) && v - thumb_len > 0) {
    offset = std::clamp(
        st.drag.start_scroll + (along(p) - along(st.drag.drag_start)) * (c - v) / (v - thumb_len),
        0.0f, c);
  }
  scroll_box_scroll_to(ScrollCause::ScrollBar, offset);
}

template <class Axis>
UiEventResult ScrollBox<Axis>::on_gesture(UiEventItemBox item, uint64_t now) {
  auto& g = std::get<GestureEvent>(item->ev.payload);
  auto pos_of = [](const ui_ev::MotionSample& s) { return Offset{s.x, s.y}; };
  const Offset at{g.x, g.y};
  switch (g.kind) {
    case GestureEvent::DragStart: {
      const Offset first = g.samples.empty() ? at : pos_of(g.samples.front());
      const Offset last = g.samples.empty() ? at : pos_of(g.samples.back());
      if (!std::isfinite(first.x) || !std::isfinite(first.y) || !std::isfinite(last.x) ||
          !std::isfinite(last.y)) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
      // The first sample decides whether the thumb was hit, while movement is counted from the
      // latest one.
      if (st.thumb_rect.contains(first.x, first.y)) {
        st.drag.in_drag = true;
        st.drag.drag_start = last;
        st.drag.start_scroll = st.scroll_pos.raw;
        return {4, nullptr};
      }
      // Dragging the content itself needs overscroll and a touch source; other drags are handed
      // back unconsumed.
      if (props.overscroll.value_or(false) && g.source == GestureEvent::kTouch) {
        st.drag.last_pos = last;
        st.scroll.begin_drag(now, st.scroll_pos.raw);
        return {4, nullptr};
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    case GestureEvent::DragMove: {
      const Offset last = g.samples.empty() ? at : pos_of(g.samples.back());
      if (st.drag.in_drag) {
        if (std::isfinite(last.x) && std::isfinite(last.y)) thumb_drag_to(last);
        return {UiEventResult::STOP, nullptr};
      }
      if (st.scroll.dragging) {
        if (!g.samples.empty()) {
          const ui_ev::MotionSample& s = g.samples.back();
          if (std::isfinite(s.x) && std::isfinite(s.y)) {
            // The offset is not touched here: the movement goes into st.scroll, and on_tick takes
            // the position from it.
            const float d = along(pos_of(s)) - along(st.drag.last_pos);
            st.drag.last_pos = pos_of(s);
            st.scroll.drag_input(s.time, overflow(), d);
            start_ticks(now);
          }
        }
        return {UiEventResult::STOP, nullptr};
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    case GestureEvent::DragEnd:
      if (st.drag.in_drag) {
        if (std::isfinite(at.x) && std::isfinite(at.y)) thumb_drag_to(at);
        st.drag.in_drag = false;
        return {UiEventResult::STOP, nullptr};
      }
      if (st.scroll.dragging) {
        st.scroll.release(now, overflow());
        if (st.scroll.is_active()) start_ticks(now);
        return {UiEventResult::STOP, nullptr};
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    case GestureEvent::Tap:
      // Focus lets the Home and End keys reach the box; the tap itself goes on.
      node.ptr->request_focus();
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    default:
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
}

template <class Axis>
UiEventResult ScrollBox<Axis>::handle_event(UiEventItemBox item, UiWidgetAncestors&,
                                            UiContext& ctx) {
  const uint64_t now = item->time;
  switch (item->ev.kind) {
    case UiEventKind::SCROLL: {
      auto* s = std::get_if<ui_ev::Scroll>(&item->ev.payload);
      if (!s) return {UiEventResult::NOT_CONSUMED, std::move(item)};
      // A reference into the event, so the remainder stored below travels on with it.
      float& along_d = kVertical ? s->dy : s->dx;
      const float across_d = kVertical ? s->dx : s->dy;
      if (!std::isfinite(along_d) || !std::isfinite(across_d) ||
          !(viewport_len() < st.scroll_pos.content_len_raw)) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
      along_d = st.scroll.wheel_input(now, st.scroll_pos.raw, overflow(), along_d);
      start_ticks(now);
      // A remainder along the axis, or any movement across it, goes on in the changed event.
      if (along_d != 0 || across_d != 0) return {UiEventResult::REPLACED, std::move(item)};
      return {UiEventResult::STOP, nullptr};
    }
    case UiEventKind::SCROLL_END: {
      const float* speed = std::get_if<float>(&item->ev.payload);
      if (speed && std::isfinite(*speed) && !props.overscroll.value_or(false)) {
        st.scroll.start_inertia(now, *speed);
        start_ticks(now);
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    case UiEventKind::GESTURE:
      if (!std::holds_alternative<GestureEvent>(item->ev.payload)) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
      return on_gesture(std::move(item), now);
    case UiEventKind::KEY: {
      const auto* k = std::get_if<ui_ev::Key>(&item->ev.payload);
      if (!k || k->state != ElementState::Pressed || !k->physical_key.identified) {
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
      }
      const uint8_t code = k->physical_key.code;
      const TextEditEv cmd =
          text_edit_command_for_key_code(code, linux_edit_modifiers(code, k->modifiers));
      // Plain Home and End come out of the table as moves to the text's ends.
      if (cmd.command() == EditCmd::MoveCaret && cmd.flag() &&
          (cmd.kind() == move_kind::kStart || cmd.kind() == move_kind::kEnd)) {
        // Running inertia would otherwise move the box away again on the next tick.
        scroll_box_reset_motion(now);
        scroll_box_scroll_to(ScrollCause::Key, cmd.kind() == move_kind::kStart ? 0 : overflow());
        return {UiEventResult::STOP, nullptr};
      }
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
    case UiEventKind::BUBBLED: {
      Rect* q = std::get_if<Rect>(&item->ev.payload);
      if (!q || !finite_rect(*q)) return {UiEventResult::NOT_CONSUMED, std::move(item)};
      const Rect n = node.ptr->visible_rect();
      // Smallest move that brings the rect into view, the start edge tested first: for a view of 0
      // to 100, a row at 200 to 220 gives -120 and one at -30 to -10 gives 30.
      float d = 0;
      if (lo(*q) < lo(n)) {
        d = lo(n) - lo(*q);
      } else if (hi(n) < hi(*q)) {
        d = -(hi(*q) - hi(n));
      }
      // The rect is moved along with the content, so an outer box judges it where it will be.
      if (d != 0) scroll_box_scroll_to(ScrollCause::EnsureVisible, st.scroll_pos.display - d);
      *q = kVertical ? q->translated({0, d}) : q->translated({d, 0});
      Rect viewport;
      {
        auto g = ctx.lock();
        viewport = g->meta.safe_rect();
      }
      // Within the view's safe rect the request is done; otherwise it goes on with the moved rect.
      if (lo(*q) >= lo(viewport) && hi(*q) <= hi(viewport)) return {UiEventResult::STOP, nullptr};
      return {UiEventResult::REPLACED, std::move(item)};
    }
    case UiEventKind::HOVER:
      item.reset();
      ORB_FATAL("internal error: entered unreachable code (scroll_box:678)");
    default:
      return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
}

template <class Axis>
void ScrollBox<Axis>::on_tick(uint64_t now, UiWidgetAncestors&, UiContext&) {
  if (st.scroll.is_active()) {
    float o = st.scroll_pos.raw;
    const bool more = st.scroll.step(o, now, overflow());
    if (props.overscroll.value_or(false)) {
      scroll_box_set_offset(o);
    } else {
      scroll_box_scroll_to(ScrollCause::Momentum, o);
    }
    if (!more) {
      scroll_box_reset_motion(now);
      node.ptr->mark(false);
    }
  }
  // The grace period is over: the mark asks for a frame in which requests_ticks() is false for
  // every ScrollingScope.
  if (requests_ticks() && (st.anime_tick & 1) == 0 &&
      now >= st.anime_tick_last_set + kTickGraceUs) {
    stop_ticks();
    node.ptr->mark(false);
  }
}

// The member definitions are in this file, so other files can link against these two axes.
template struct ScrollBoxPropsOf<UiAxisVertical>;
template struct ScrollBoxPropsOf<UiAxisHorizontal>;
template class ScrollBox<UiAxisVertical>;
template class ScrollBox<UiAxisHorizontal>;

}  // namespace orbgui
