/*
 * Turns caret rectangles into two draggable knobs and a bar of options, and turns gestures on them
 * into actions sent through one function pointer. Carets come in through place_handles, which
 * stores them in the handle states; prepare then works out knobs, bar and hit areas, and render
 * draws from what prepare left, so the calls must run in that order. A drag reports both reference
 * points, and the handles settle on real carets when place_handles is called again. While either
 * handle holds a drag_start, the bar is left out of both prepare and render. Render targets and
 * theme providers changed along the way are put back before each pass returns.
 */
#include "orbgui/ui/ui_text/text_selector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/ui_context_meta.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orblib/common/debug_text.h"

namespace orbgui {
namespace {

float selector_dist(Offset a, Offset b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

Offset selector_ref_of(const Rect& caret) {
  return {(caret.left + caret.right) / 2, caret.bottom};
}

bool selector_finite(Offset p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// The handle's knob and caret together, where it takes taps and what the bar keeps clear of.
Rect selector_handle_extent(const SelectorHandleState& h) {
  return h.knob.union_with(h.hited);
}

// Makes the overlay's own buffer, above everything drawn so far on its layer, current; the
// previous target.
std::pair<uint32_t, uint32_t> selector_enter_top(UiContextData& ctx) {
  // The old layer and buffer are read before the switch, because the caller must hand this pair
  // back to switch_target when it has finished drawing.
  const uint32_t layer = ctx.current_render_layer, buf = ctx.current_render_buffer;
  RenderLayer& l = Renderers::layer(ctx, layer);
  const uint32_t idx = RenderLayers::layer_at(l, buf, true, l.max_key() + 1);
  Renderers::switch_target(ctx, layer, idx);
  return {layer, buf};
}

// The bar's labels are never smaller than the minimum font, whatever the theme says.
size_t selector_push_theme_min_size(UiContextMeta& meta) {
  // The provider count is taken before the push, so that truncate_providers with the returned
  // value drops this theme again; each caller has to do that before it returns.
  const size_t n = meta.provider_len();
  UiTheme t = meta.theme();
  if (t.text.font_size < kSelectorMinFont) t.text.font_size = kSelectorMinFont;
  meta.provide_theme(std::move(t));
  return n;
}

// Null for an empty item or another kind of event. The pointer looks into the item's payload, so
// callers must read or copy what they need before they reset the item.
const GestureEvent* selector_gesture(const UiEventItemBox& item) {
  if (!item || item->ev.kind != UiEventKind::GESTURE) return nullptr;
  return std::get_if<GestureEvent>(&item->ev.payload);
}

}  // namespace

// ---- geometry ----------------------------------------------------------------------------

Rect selector_caret_rect(const Rect& node_rect, float x, float y, float line_height_ratio,
                         float font_size) {
  const float cx = node_rect.left + x;
  // The caret is as tall as the font, so half of the line's extra height goes above it. With ratio
  // 1.5 and size 20 that is 5: for node top 100 and y 0 the caret runs from 105 to 125.
  const float cy = node_rect.top + (line_height_ratio - 1) * 0.5f * font_size + y;
  return {cx - 1.0f, cy, cx + 1.0f, cy + font_size};
}

bool selector_place_handles(SelectorHandleState& h0, SelectorHandleState& h1, const Rect& lo,
                            const Rect& hi) {
  // Adding 1 to the left edge gives the centre of a 2-wide caret.
  const Offset lo_pt{lo.left + 1.0f, lo.top};
  const Offset hi_pt{hi.left + 1.0f, hi.top};
  const Offset r0{h0.hited_bottom_center.x, h0.hited_bottom_center.y + kSelectorRefDy};
  const Offset r1{h1.hited_bottom_center.x, h1.hited_bottom_center.y + kSelectorRefDy};
  const float a = selector_dist(lo_pt, r0) + selector_dist(hi_pt, r1);
  const float b = selector_dist(lo_pt, r1) + selector_dist(hi_pt, r0);
  // Say h0 was dragged past h1, with carets from y 0 to 20, now at x 100 (lo) and 150 (hi), h0's
  // reference at 150 and h1's at 100. The straight pairing costs about 108 and the crossed one
  // about 40, so they swap. Handles that share one reference point tie, which leaves h0 on lo.
  const bool swap = a > b;
  SelectorHandleState& for_lo = swap ? h1 : h0;
  SelectorHandleState& for_hi = swap ? h0 : h1;
  // Only the caret and its reference point change hands. drag_start stays with its handle, so a
  // drag goes on in the same handle after the ends have crossed.
  for_lo.hited = lo;
  for_lo.hited_bottom_center = selector_ref_of(lo);
  for_hi.hited = hi;
  for_hi.hited_bottom_center = selector_ref_of(hi);
  return swap;
}

Rect selector_knob_rect(const Rect& caret, const Rect& vis_area) {
  const Rect v = vis_area.expand(-kSelectorEdgeInset);
  const float cx = (caret.left + caret.right) / 2;
  const bool below = v.bottom >= caret.bottom + kSelectorKnobRoomBelow;
  // The centre lies one knob size away, which leaves a gap of 12. For a caret bottom of 100 the
  // knob spans 112 to 136, exactly the 36 of room asked for; above the caret no room is checked.
  const float cy = below ? caret.bottom + kSelectorKnobSize : caret.top - kSelectorKnobSize;
  return Rect::from_center_size({cx, cy}, {kSelectorKnobSize, kSelectorKnobSize});
}

Size selector_bar_size(std::span<const Size> items) {
  float w = 0, h = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // The gap comes before every item but the first. Items 30 and 40 wide and 16 high give a bar
    // of 102 by 32; no items give just the padding, 24 by 16.
    w += items[i].width + (i ? kSelectorItemGap : 0);
    h = std::max(h, items[i].height);
  }
  return {w + 2 * kSelectorPadX, h + 2 * kSelectorPadY};
}

Rect selector_bar_rect(const Rect& u, const Rect& vis_area, Size bar) {
  const Rect v = vis_area.expand(-kSelectorEdgeInset);
  const float w = bar.width, h = bar.height;
  float top;
  if (u.top >= v.top + h) {
    top = u.top - h;
  } else if (v.bottom > u.bottom + h) {
    top = u.bottom;
  } else {
    top = (u.top + u.bottom) / 2 - h / 2;
  }
  float left = (u.left + u.right) / 2 - w / 2;
  left = std::max(left, v.left);
  // The right bound is applied last and so wins when the bar is wider than the area: with v from 6
  // to 94 and a width of 120, left ends at -26 and the overhang is on the left.
  left = std::min(left, v.right - w);
  return {left, top, left + w, top + h};
}

std::optional<size_t> selector_option_at(std::span<const Rect> items, const Rect& bar, float x) {
  if (!std::isfinite(x)) return std::nullopt;
  const float cy = (bar.top + bar.bottom) / 2;
  for (size_t i = 0; i < items.size(); ++i) {
    // The slop equals the gap, so neighbours overlap once grown and the earlier one wins. Items at
    // 12 to 42 and 50 to 90 grow to 4 to 50 and 42 to 98: x 45 picks the first, x 50 the second.
    const Rect r = items[i].expand(kSelectorOptionSlop);
    if (r.left <= x && x < r.right && r.top <= cy && cy <= r.bottom) return i;
  }
  return std::nullopt;
}

// ---- the handle --------------------------------------------------------------------------

SelectorHandle::SelectorHandle(SelectorSend send) : send_(send) {
  node.ptr->add_ev_flags(WidgetEventFlags::GESTURE);
}

// A handle takes its position from st.hited, and the overlay calls its prepare and render
// directly, so layout and place must not be reached.
UnitLayoutRes SelectorHandle::layout_impl(const UiLayoutInfo&, UiContextMeta&) {
  ORB_FATAL("internal error: entered unreachable code");
}

UiWidgetRect SelectorHandle::place_impl(const Rect&, UiContextData&) {
  ORB_FATAL("internal error: entered unreachable code");
}

void SelectorHandle::prepare_render_impl(const UiWidgetRect&, UiContextData& ctx) {
  const Rect knob = selector_knob_rect(st.hited, vis_area);
  const float scale = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1.0f;
  constexpr uint8_t kKnobChanges = 0x43;
  // The strip is kept between passes and rebuilt only when it is missing, when one of these change
  // bits is set, or when the knob's rectangle differs from the one it was built for.
  if (st.vertexs.empty() || (ctx.changes & kKnobChanges) || !(knob == st.knob)) {
    rounded_rect_fill_at_origin(knob, st.vertexs, 0.5f / scale, kSelectorKnobRadius);
    st.knob = knob;
  }
  const Rect extent = selector_handle_extent(st);
  register_node_rect(UiWidgetRect::both(extent), ctx);
}

void SelectorHandle::render_impl(UiContextData& ctx) {
  const uint32_t color = ctx.meta.theme().pri_color.to_u32();
  const float knob_cy = (st.knob.top + st.knob.bottom) / 2;
  const float top = std::min(st.hited.top, knob_cy), bottom = std::max(st.hited.top, knob_cy);
  // The stem reaches the knob's centre and is drawn first, so that the knob covers its end.
  Renderer::fill_rect(ctx, {st.hited.left, top, st.hited.right, bottom}, color);
  BoxStyle knob;
  knob.bg = UiColor::val(ctx.meta.theme().pri_color);
  (void)Renderers::draw_box(knob, st.knob, st.vertexs, ctx);
}

UiEventResult SelectorHandle::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                           UiContext& ctx) {
  const GestureEvent* ge = selector_gesture(item);
  if (!ge) return {UiEventResult::STOP, nullptr};
  // The gesture is copied because resetting the item below ends the life of what ge points to.
  const GestureEvent gc = *ge;
  const GestureEvent* g = &gc;
  item.reset();
  auto send_drag = [&](Offset p) {
    if (!st.drag_start || !selector_finite(p)) return;
    const SelectorDragStart& d = *st.drag_start;
    // The offset is measured from the start of the drag, not from the last move, so snapping to
    // carets in between adds no drift. With the reference at (50, 40), a grab at (55, 60) and the
    // finger now at (75, 60), the new point is (70, 40).
    st.hited_bottom_center = {d.ref_x + p.x - d.point.x, d.ref_y + p.y - d.point.y};
    SelectorAction a;
    a.kind = SelectorAction::kDrag;
    a.a = {st.hited_bottom_center.x, st.hited_bottom_center.y + kSelectorRefDy};
    // With no partner linked, both points of the action are the same.
    a.b = other
              ? Offset{other->hited_bottom_center.x, other->hited_bottom_center.y + kSelectorRefDy}
              : a.a;
    send_(ancestors, ctx, a);
  };
  switch (g->kind) {
    case GestureEvent::DragStart: {
      // A drag with no samples has no start point: it is not this handle's.
      if (g->samples.empty()) return {UiEventResult::STOP, nullptr};
      const Offset p{g->samples.front().x, g->samples.front().y};
      if (!selector_finite(p)) return {UiEventResult::STOP, nullptr};
      const Offset ref = selector_ref_of(st.hited);
      st.drag_start = SelectorDragStart{p, ref.x, ref.y};
      // drag_start has just changed what dragging() returns, and with it whether the bar is shown,
      // so the overlay's node is marked as well.
      if (overlay_node) overlay_node->mark(false);
      constexpr uint8_t kConsumedCaptureDrag = 4;
      return {kConsumedCaptureDrag, nullptr};
    }
    case GestureEvent::DragMove:
      if (!g->samples.empty()) send_drag({g->samples.back().x, g->samples.back().y});
      break;
    case GestureEvent::DragEnd:
      send_drag({g->x, g->y});
      // Cleared only after the last send, since send_drag does nothing without a start point and
      // the final position would be lost.
      st.drag_start.reset();
      if (overlay_node) overlay_node->mark(false);
      break;
    default:
      break;
  }
  return {UiEventResult::STOP, nullptr};
}

// ---- the options bar ---------------------------------------------------------------------

SelectorOptions::SelectorOptions(std::vector<SelectorOption> o, SelectorSend send)
    : options(std::move(o)), send_(send) {
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                         WidgetEventFlags::GESTURE);
  // All four corners need the same radius, because prepare_render_impl builds the fill from the
  // top left one alone.
  style.radius = {3, 3, 3, 3};
  style.border = {0, UiColor::val(Color{})};
  style.bg = UiColor::bg();
  style.shadow = {BoxShadowTy::ThemeColor, Shadow{Color::from_u32(0xff000000), {1, 1}, 1}};
  style.overflow = BoxOverflow::Visible;
}

std::vector<SelectorOption> SelectorOptions::copy_only() {
  std::vector<SelectorOption> v;
  // Id 1 is also what Copy has among the four items, so an owner can handle both bars by id.
  v.push_back({TextRaw(UiStr::lc(LcText{55, {}})), 1});
  return v;
}

std::vector<SelectorOption> SelectorOptions::four_text_items() {
  static constexpr uint32_t kKeys[] = {4, 55, 14, 51};  // Clear, Copy, Cut, Paste
  std::vector<SelectorOption> v;
  // The position in kKeys becomes the item id, so reordering the keys changes which action each
  // label runs.
  for (uint32_t id = 0; id < 4; ++id) v.push_back({TextRaw(UiStr::lc(LcText{kKeys[id], {}})), id});
  return v;
}

void SelectorOptions::debug_fmt(std::string& out) const {
  orblib::DebugStruct(out, "SelectorOptions")
      .field("options", options.size())
      .field("ch_sizes", ch_sizes)
      .field("ui_node", node)
      .field("style", style)
      .finish();
}

void SelectorOptions::update_impl(UiContextData& ctx) {
  // Update, layout, prepare and render all push the same theme, so labels are measured and drawn
  // at one font size.
  const size_t n = selector_push_theme_min_size(ctx.meta);
  for (SelectorOption& o : options) o.label.update(ctx);
  ctx.meta.truncate_providers(n);
}

UnitLayoutRes SelectorOptions::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const size_t n = selector_push_theme_min_size(meta);
  ch_sizes.clear();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (SelectorOption& o : options) {
    // Without bounds each label takes its natural size. The position is of no use here; only the
    // size is kept, one entry per option and in the same order.
    const UnitLayoutRes r = o.label.layout({{0, 0}, kInf, kInf}, meta);
    ch_sizes.push_back(r.rect().size());
  }
  meta.truncate_providers(n);
  return {info.pos, selector_bar_size(ch_sizes)};
}

void SelectorOptions::arrange(const Rect& handles_union, const Rect& vis_area, UiContextData& ctx) {
  (void)layout({{0, 0}, 0, 0}, ctx.meta);
  bar_rect = selector_bar_rect(handles_union, vis_area, selector_bar_size(ch_sizes));
  item_rects.clear();
  float x = bar_rect.left + kSelectorPadX;
  const float cy = (bar_rect.top + bar_rect.bottom) / 2;
  for (const Size& s : ch_sizes) {
    // Each item is centred on the bar's middle line, which selector_option_at relies on. For a bar
    // starting at 100 with widths 30 and 40, the items span 112 to 142 and 150 to 190.
    item_rects.push_back({x, cy - s.height / 2, x + s.width, cy + s.height / 2});
    x += s.width + kSelectorItemGap;
  }
}

// Needs arrange to have run first, as it reads bar_rect and item_rects. It also builds the fill
// that render_impl draws.
void SelectorOptions::prepare_render_impl(const UiWidgetRect&, UiContextData& ctx) {
  register_node_rect(UiWidgetRect::both(bar_rect), ctx);
  const size_t n = selector_push_theme_min_size(ctx.meta);
  const float scale = ctx.meta.view_scale.scale > 0 ? ctx.meta.view_scale.scale : 1.0f;
  rounded_rect_fill_at_origin(bar_rect, fill_, 0.5f / scale, style.radius.tl);
  for (size_t i = 0; i < options.size() && i < item_rects.size(); ++i) {
    (void)options[i].label.place(item_rects[i], ctx);
    options[i].label.prepare_render(UiWidgetRect::both(item_rects[i]), ctx);
  }
  ctx.meta.truncate_providers(n);
}

void SelectorOptions::render_impl(UiContextData& ctx) {
  const size_t n = selector_push_theme_min_size(ctx.meta);
  (void)Renderers::draw_box(style, bar_rect, fill_, ctx);
  for (SelectorOption& o : options) o.label.render(ctx);
  ctx.meta.truncate_providers(n);
}

UiEventResult SelectorOptions::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                            UiContext& ctx) {
  const GestureEvent* g = selector_gesture(item);
  const bool tap = g && g->kind == GestureEvent::Tap;
  const float x = g ? g->x : 0;
  item.reset();
  if (tap) {
    // The index serves both lists because arrange makes one rectangle per option. A tap in the
    // outer 4 units of the padding lies beyond the slop: it runs nothing, yet the event still ends
    // as STOP.
    if (const auto i = selector_option_at(item_rects, bar_rect, x)) {
      SelectorAction a;
      a.kind = SelectorAction::kOption;
      a.option = *i;
      a.item_id = options[*i].item_id;
      send_(ancestors, ctx, a);
    }
  }
  return {UiEventResult::STOP, nullptr};
}

// ---- the overlay -------------------------------------------------------------------------

SelectorCore::SelectorCore(std::vector<SelectorOption> o, SelectorSend send)
    : options(std::move(o), send),
      handles{SelectorHandle(send), SelectorHandle(send)},
      send_(send) {
  node.ptr->add_ev_flags(WidgetEventFlags::POINTER | WidgetEventFlags::HOVER |
                         WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS);
  // Each handle holds a pointer to the other's state inside this object, so the core must stay at
  // one address; its move constructor is deleted for that reason.
  handles[0].other = &handles[1].st;
  handles[1].other = &handles[0].st;
  handles[0].overlay_node = node.ptr;
  handles[1].overlay_node = node.ptr;
}

void SelectorCore::debug_fmt(std::string& out) const {
  struct Props {
    Rect vis_area, select_area;
    ORB_DEBUG_FIELDS(TextSelectorProps, vis_area, select_area)
  };
  struct St {
    const SelectorHandleState *a, *b;
    void debug_fmt(std::string& o) const {
      o += "{ handles: [";
      a->debug_fmt(o);
      o += ", ";
      b->debug_fmt(o);
      o += "] }";
    }
  };
  orblib::DebugStruct(out, "TextSelector")
      .field("ui_node", node)
      .field("props", Props{vis_area, select_area})
      .field("options", options)
      .field("st", St{&handles[0].st, &handles[1].st})
      .finish();
}

// The indices must match the length of 3 that the owning template's child list reports.
UiWidget& SelectorCore::child_at(size_t i) {
  switch (i) {
    case 0:
      return options;
    case 1:
      return handles[0];
    case 2:
      return handles[1];
    default:
      ORB_FATAL("internal error: entered unreachable code");
  }
}

void SelectorCore::update(UiContextData& ctx) {
  options.update(ctx);
  handles[0].update(ctx);
  handles[1].update(ctx);
}

void SelectorCore::place_handles(const Rect& owner_rect,
                                 std::optional<std::pair<Rect, Rect>> ends) {
  vis_area = owner_rect;
  select_area = owner_rect;
  node.ptr->mark(false);
  // Without ends only the areas change and the handles stay on their last carets.
  if (!ends) return;
  (void)selector_place_handles(handles[0].st, handles[1].st, ends->first, ends->second);
  handles[0].node.ptr->mark(false);
  handles[1].node.ptr->mark(false);
}

void SelectorCore::prepare(const UiWidgetRect&, UiContextData& ctx) {
  const auto prev = selector_enter_top(ctx);
  // A tap anywhere in the view reaches the overlay, so that it can hide.
  const Rect view = ctx.meta.safe_rect();
  RenderNodeSlot::register_rect(*node.ptr, view, view, ctx);
  // Handles go before the bar: their prepare refreshes st.knob, which the union below needs. Each
  // one must also get vis_area first, as it decides on which side the knob goes.
  for (SelectorHandle& h : handles) {
    h.vis_area = vis_area;
    h.prepare_render(UiWidgetRect::both(h.st.hited), ctx);
  }
  if (!dragging()) {
    // Growing each extent by the inset keeps the bar off the handles. With the highest caret top
    // at 50 the union starts at 44, so a bar 32 high in an area starting at 0 fits above, from 12
    // to 44.
    const Rect u =
        selector_handle_extent(handles[0].st)
            .expand(kSelectorEdgeInset)
            .union_with(selector_handle_extent(handles[1].st).expand(kSelectorEdgeInset));
    options.arrange(u, vis_area, ctx);
    options.prepare_render(UiWidgetRect::both(options.bar_rect), ctx);
  }
  Renderers::switch_target(ctx, prev.first, prev.second);
}

void SelectorCore::render(UiContextData& ctx) {
  const auto prev = selector_enter_top(ctx);
  // The bar is drawn first, so handles stay on top where they overlap it.
  if (!dragging()) options.render(ctx);
  handles[0].render(ctx);
  handles[1].render(ctx);
  Renderers::switch_target(ctx, prev.first, prev.second);
}

UiEventResult SelectorCore::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                         UiContext& ctx) {
  const GestureEvent* g = selector_gesture(item);
  const bool tap = g && g->kind == GestureEvent::Tap;
  item.reset();
  // A default action has the kind kHide, so a tap handled by the overlay itself asks the owner to
  // hide it.
  if (tap) send_(ancestors, ctx, SelectorAction{});
  return {UiEventResult::STOP, nullptr};
}

void SelectorCore::notify(UiAnyRef m) {
  options.notify(m);
  handles[0].notify(m);
  handles[1].notify(m);
}

}  // namespace orbgui
