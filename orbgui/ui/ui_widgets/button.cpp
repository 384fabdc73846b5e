/*
 * Implements the push button from layout to click. The prepare pass resolves colours and
 * tessellates the fill and border into st; the render pass writes them, with the shadow beneath,
 * and records the vertex ranges used. Hover events only start an animation and request a tick, and
 * on_tick rebuilds the same vertices with new colours and rewrites them in those ranges. The
 * records must therefore match the meshes of the last render, and are dropped when nothing is
 * drawn. A click may first ask for the focus and fire when it arrives.
 */
#include "orbgui/ui/ui_widgets/button.h"

#include <algorithm>
#include <cmath>

#include "orbgui/timer/timer_service.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_context/shadow_cache.h"
#include "orbgui/ui/ui_text/text_raw.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_widgets/styled_box.h"

namespace orbgui {

namespace {

// The hover shadow: 2 down, grown by 3 and blurred by 3 (sigma 2.23205).
constexpr float kButtonShadowDrop = 2;
constexpr float kButtonShadowSpread = 3;
constexpr uint64_t kButtonHoverUs = 300'000;
constexpr uint16_t kButtonEvFlags =
    WidgetEventFlags::HOVER | WidgetEventFlags::GESTURE | WidgetEventFlags::KEY_FOCUS;

// Null means the timer service's time. This is one plain global shared by all buttons, with no
// locking around it.
ButtonClockFn g_button_clock = nullptr;

// The disabled look: each channel ends halfway between the colour and the theme's last_bg.
uint32_t button_half_blend(uint32_t c, const UiTheme& theme) {
  return rgba_lerp(Color::from_u32(c), theme.last_bg, 0.5f);
}

// The shadow colour word: alpha scaled by the eased hover value in 1/255 steps.
uint32_t button_shadow_word(Color shadow, float v) {
  // Truncating first gives the fade 256 discrete levels. For v = 0.5, k is 127, so a shadow alpha
  // of 200 becomes 200 × 127 / 255 = 99.6, stored as 99.
  const float k = std::clamp(std::trunc(v * 255.0f), 0.0f, 255.0f);
  const float a = static_cast<float>(shadow.a) * (k / 255.0f);
  return shadow.with_alpha(static_cast<uint8_t>(std::clamp(a, 0.0f, 255.0f))).to_u32();
}

// Replaces the contents of out with one vertex per point, moved from mesh space by origin.
// Rendering and on_tick share it so that a rewrite yields the same count and positions as the
// first write.
void button_emit_strip(std::vector<UiVertex>& out, const std::vector<Offset>& pts, uint32_t color,
                       Offset origin) {
  out.clear();
  out.reserve(pts.size());
  for (const Offset& p : pts) out.push_back({color, p.x + origin.x, p.y + origin.y});
}

}  // namespace

uint32_t ButtonBgHovered::resolve(uint32_t rest, const UiTheme& theme) const {
  if (kind == Kind::Color) return color.resolve_with(theme);
  // Blends from the rest colour, so a factor of 0.1 moves each channel a tenth of the way to the
  // foreground and a factor of 0 leaves hover without a colour change.
  return rgba_lerp(Color::from_u32(rest), theme.base_color.fg, factor);
}

void ButtonBgHovered::debug_fmt(std::string& out) const {
  if (kind == Kind::Color) {
    out += "Color(";
    color.debug_fmt(out);
    out += ")";
  } else {
    out += "LerpFg(";
    orblib::write_debug(out, factor);
    out += ")";
  }
}

void ButtonShadowBuf::debug_fmt(std::string& out) const {
  // Indexed by the enum value, so the names must stay in the order of ButtonShadowBuf::Kind.
  static constexpr const char* kNames[] = {"None", "Drawn", "NineSlice", "Blurred"};
  out += kNames[static_cast<uint8_t>(kind)];
}

ButtonState ButtonState::initial() {
  ButtonState s;
  s.shadow_anime.duration_us = kButtonHoverUs;
  return s;
}

void ButtonState::debug_fmt(std::string& out) const {
  out += "State { hovered: ";
  orblib::write_debug(out, hovered);
  out += ", delayed_on_click: ";
  orblib::write_debug(out, delayed_on_click);
  out += ", shadow_buf: ";
  shadow_buf.debug_fmt(out);
  out += " }";
}

// Fast at first and slow at the end: t = 0.5 already gives 1 − 0.125 = 0.875. The ends map to
// exactly 0 and 1.
float button_hover_ease(float t) {
  const float u = 1.0f - t;
  return 1.0f - u * u * u;
}

bool button_shadow_is_blurred(float width, float height, float radius, float scale) {
  // With scale 1 and radius 3, p is 2 × (1 + 3 + 3) = 14. A 60 × 20 button takes the nine-slice, a
  // 60 × 14 one the blur, since the height must exceed p while the width may equal it. The negated
  // comparison also sends a NaN to the blur.
  const float p = 2 * (1 / scale + kButtonShadowSpread + radius);
  return p > width || !(p < height);
}

void set_button_clock(ButtonClockFn fn) {
  g_button_clock = fn;
}

uint64_t button_clock_now() {
  return g_button_clock ? g_button_clock() : ui_time_now();
}

// ---- construction ----------------------------------------------------------------------

template <class Kind>
ButtonRaw<Kind>::ButtonRaw(Props p) : props(std::move(p)), st(ButtonState::initial()) {
  // From here on props.child is empty and kids_ is the only owner; the passes and debug_fmt read
  // the child there.
  kids_.child = std::move(props.child);
  if (kids_.child) {
    // A text child re-resolves its style under the button's.
    RefreshNotice note;
    kids_.child.owned()->widget_mut().notify(UiAnyRef::of(note));
  }
  refresh_flags();
}

// Brings the node in line with props after construction or a change of the disabled flag. It reads
// props.disabled, so the flag must be stored before the call.
template <class Kind>
void ButtonRaw<Kind>::refresh_flags() {
  // A zero-width border counts as none, which lets the later passes test only whether border_style
  // is set.
  if (props.border_style && props.border_style->width == 0.0f) props.border_style.reset();
  node.ptr->add_ev_flags(kButtonEvFlags);
  // Hover events start no animation while disabled, so a hover value above 0 has to be wound back
  // here.
  if (props.disabled && hover_value() > 0) {
    play_reverse(st.shadow_anime, button_clock_now(), *node.ptr);
  }
  node.ptr->mark(true);
}

template <class Kind>
void ButtonRaw<Kind>::set_disabled(bool disabled) {
  props.disabled = disabled;
  // A click waiting for a focus that may never come must not stick (nor fire later).
  if (disabled) st.delayed_on_click = false;
  refresh_flags();
}

// Wraps the child in a padded StyledBoxRaw and fills in the props that the presets share. The
// caller's bg changes its role with opts.outlined.
template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::styled(std::optional<UiColor> bg, std::optional<UiColor> fg,
                                        Opts opts) {
  StyledBoxRawProps box;
  box.padding = opts.insets.value_or(BoxInsets{4, 5, 4, 5});
  box.child = std::move(opts.child);
  Props p;
  p.child = make_widget<StyledBoxRaw>(std::move(box));
  p.border_radius = opts.corner_radius.value_or(3.0f);
  if (!opts.outlined) {
    p.bg = bg;
    p.bg_hovered = ButtonBgHovered::lerp_fg(0.1f);
    p.fg = fg;
  } else {
    // When outlined, bg colours the line instead of the fill, with the foreground as fallback, and
    // the fg argument is not used. The fill is the same at rest and hovered, so hover shows only
    // through the shadow.
    const UiColor line = bg.value_or(UiColor::fg());
    p.bg = UiColor::bg();
    p.bg_hovered = ButtonBgHovered::of_color(UiColor::bg());
    p.border_style = ButtonBorderStyle{false, 1.0f, line, line};
    p.fg = UiColor::fg();
  }
  p.disabled = opts.disabled;
  p.slow_tap = opts.slow_tap;
  p.no_focus = opts.no_focus;
  p.on_click = std::move(opts.on_click);
  return ButtonRaw(std::move(p));
}

template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::plain(Opts opts) {
  return styled(UiColor::last_bg_lerp_fg(0.1f), UiColor::fg(), std::move(opts));
}

template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::primary(Opts opts) {
  return styled(UiColor::primary(), UiColor::val(Color::rgba(255, 255, 255, 255)), std::move(opts));
}

template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::warn(Opts opts) {
  return styled(UiColor::val(Color::from_u32(0xff2dc0fb)),
                UiColor::val(Color::from_u32(0xff000000)), std::move(opts));
}

template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::danger(Opts opts) {
  return styled(UiColor::error(), UiColor::val(Color::rgba(255, 255, 255, 255)), std::move(opts));
}

// Unlike styled, it has no outlined form and falls back to last_bg, so at rest the icon's
// background blends with what lies behind it.
template <class Kind>
ButtonRaw<Kind> ButtonRaw<Kind>::icon(IconButtonOpts<Kind> opts) {
  StyledBoxRawProps box;
  box.padding = opts.insets.value_or(BoxInsets{3, 3, 3, 3});
  box.child = std::move(opts.icon_widget);
  Props p;
  p.child = make_widget<StyledBoxRaw>(std::move(box));
  p.border_radius = opts.corner_radius;
  p.bg = opts.bg.value_or(UiColor::last_bg());
  p.bg_hovered = ButtonBgHovered::lerp_fg(0.1f);
  p.fg = UiColor::fg();
  p.disabled = opts.disabled;
  p.slow_tap = opts.slow_tap;
  p.no_focus = opts.no_focus;
  p.on_click = std::move(opts.on_click);
  return ButtonRaw(std::move(p));
}

template <class Kind>
void ButtonRaw<Kind>::debug_fmt(std::string& out) const {
  out += "ButtonRaw { ui_node: ";
  node.debug_fmt(out);
  out += ", props: ButtonRawProps { disabled: ";
  orblib::write_debug(out, props.disabled);
  out += ", slow_tap: ";
  orblib::write_debug(out, props.slow_tap);
  out += ", no_focus: ";
  orblib::write_debug(out, props.no_focus);
  out += ", border_radius: ";
  orblib::write_debug(out, props.border_radius);
  out += ", border_style: ";
  orblib::write_debug(out, props.border_style);
  // The child is printed from kids_, since the constructor moved it out of props. The callback can
  // only be shown as present or absent.
  out += ", child: ";
  if (kids_.child) {
    out += "Some(";
    kids_.child.fmt(out);
    out += ")";
  } else {
    out += "None";
  }
  out += ", bg: ";
  orblib::write_debug(out, props.bg);
  out += ", bg_hovered: ";
  props.bg_hovered.debug_fmt(out);
  out += ", fg: ";
  orblib::write_debug(out, props.fg);
  out += props.on_click ? ", on_click: Some(..) }" : ", on_click: None }";
  out += ", st: ";
  st.debug_fmt(out);
  out += " }";
}

// ---- passes ----------------------------------------------------------------------------

template <class Kind>
void ButtonRaw<Kind>::on_mounted(UiContext&) {
  // A click waiting for the focus belongs to the tree the button left.
  st.delayed_on_click = false;
}

// Gives the subtree a bold text style in the button's foreground colour. Without props.fg the
// inherited theme passes through untouched.
template <class Kind>
void ButtonRaw<Kind>::provide_to_descendants(UiContextMeta& meta, uint8_t) {
  if (!props.fg) return;
  const UiTheme& theme = meta.theme();
  uint32_t fg = props.fg->resolve_with(theme);
  if (props.disabled) fg = button_half_blend(fg, theme);
  // Skips the theme copy when the inherited text already has this colour and is at least bold. The
  // inherited font size then stays as well, instead of becoming 13 or 11.
  if (fg == theme.text.color.to_u32() &&
      weight_index(theme.text.font_weight) >= weight_index(FontWeight::Bold)) {
    return;
  }
  // Works on a copy, so the change reaches descendants only through provide_theme.
  UiTheme t = theme;
  t.text.color = Color::from_u32(fg);
  t.text.font_weight = FontWeight::Bold;
  t.text.font_size = (meta.pointer_mode & 4) ? 13.0f : 11.0f;
  meta.provide_theme(std::move(t));
}

template <class Kind>
void ButtonRaw<Kind>::update_impl(UiContextData& ctx) {
  if (kids_.child) kids_.child.update(ctx);
}

template <class Kind>
void ButtonRaw<Kind>::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (kids_.child) kids_.child.size_hints(meta, visit);
}

template <class Kind>
UnitLayoutRes ButtonRaw<Kind>::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  // A childless button takes no space of its own; any size must come from the rect given to
  // place_impl.
  if (!kids_.child) return {info.pos, {0, 0}};
  return kids_.child.run_layout(info, meta);
}

// The child's reactive rect becomes the button's own, while the visible rect also covers the
// shadow. For a reactive rect from 0,0 to 100,20 the shadow spans -3,-1 to 103,25. This room is
// reserved even at rest, because hover draws the shadow without another place pass.
template <class Kind>
UiWidgetRect ButtonRaw<Kind>::place_impl(const Rect& rect, UiContextData& ctx) {
  st.child_rects = kids_.child ? kids_.child.run_place(rect, ctx) : UiWidgetRect::both(rect);
  const Rect shadow =
      st.child_rects.reactive.expand(kButtonShadowSpread).translated({0, kButtonShadowDrop});
  return {st.child_rects.reactive, st.child_rects.visible.union_with(shadow)};
}

// Caches all that rendering and ticks need: the rect, the colour pairs and the meshes. The meshes
// are built at the origin and moved by an offset when written out.
template <class Kind>
void ButtonRaw<Kind>::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  const UiTheme& theme = ctx.meta.theme();
  const Rect r = rect.reactive;
  st.rect = r;
  // Kept in st so that on_tick can work out the shadow colour without the theme.
  st.theme_shadow = theme.shadow;
  const uint32_t rest = props.bg ? props.bg->resolve_with(theme) : theme.pri_color.to_u32();
  const uint32_t hovered = props.bg_hovered.resolve(rest, theme);
  if (props.disabled) {
    // Equal ends make the blend independent of the hover value, so a disabled button keeps one
    // background even while its animation winds back.
    st.bg_range = {button_half_blend(rest, theme), button_half_blend(rest, theme)};
  } else {
    st.bg_range = {rest, hovered};
  }
  const float scale = ctx.meta.view_scale.scale;
  const float bw = props.border_style ? props.border_style->width : 0.0f;
  if (props.border_style) {
    st.bd_range = {props.border_style->color.resolve_with(theme),
                   props.border_style->color_hovered.resolve_with(theme)};
  }
  // The fill stops at half the border width, so its edge lies beneath the stroke. A border of 1 on
  // a 100 × 20 rect leaves a 99 × 19 fill, offset by 0.5 on both axes.
  const Rect fill = r.inset_by(bw / 2);
  tessellate_rounded_rect(st.track, Rect::from_size(fill.size()), false, scale, props.border_radius,
                          0);
  st.track_ofs = fill.pos();
  if (props.border_style) {
    tessellate_rounded_rect(st.border, Rect::from_size(r.size()), true, scale, props.border_radius,
                            bw);
    st.bd_rect = r;
  } else {
    st.border = {};
  }
  // The final rect may differ from the placed one, for instance after scrolling. If placing gave
  // top 20 and this pass gives 50, d is 0,30 and both child rects move down by 30. They are stored
  // moved, so repeating this pass with the same rect adds nothing.
  const Offset d{r.left - st.child_rects.reactive.left, r.top - st.child_rects.reactive.top};
  st.child_rects.reactive = st.child_rects.reactive.translated(d);
  st.child_rects.visible = st.child_rects.visible.translated(d);
  this->register_node_rect(rect, ctx);
  if (kids_.child) kids_.child.run_prepare_render(st.child_rects, ctx);
}

template <class Kind>
uint32_t ButtonRaw<Kind>::shadow_color() const {
  return button_shadow_word(st.theme_shadow, hover_value());
}

// Draws the hover shadow as a cached nine-slice mask when the button is large enough, otherwise as
// a blurred copy of its fill. What was drawn and where goes into st.shadow_buf for on_tick. It
// runs before the background is written, so the button covers the middle of the shadow.
template <class Kind>
void ButtonRaw<Kind>::draw_shadow(UiContextData& ctx) {
  ButtonShadowBuf& sb = st.shadow_buf;
  // Cleared first, so that an early return cannot leave ranges from an earlier frame to be
  // rewritten.
  sb = {};
  // The hovered flag lets the shadow in while the value is still 0; the threshold keeps it during
  // the fade out until it is practically invisible.
  if (props.disabled || (!st.hovered && !(hover_value() > 0.001f))) return;
  const uint32_t color = shadow_color();
  const float radius = props.border_radius;
  const float scale = ctx.meta.view_scale.scale;
  const Rect r = st.rect;
  const Rect outer = r.translated({0, kButtonShadowDrop}).expand(kButtonShadowSpread);
  RenderBufs& bufs = ctx.render;

  if (!button_shadow_is_blurred(r.width(), r.height(), radius, scale)) {
    const ShadowKey key = ShadowKey::make(radius, kButtonShadowSpread, scale);
    if (!ctx.shadow_cache) ctx.shadow_cache = std::make_shared<ShadowCacheV4>();
    std::optional<ShadowCacheEntry> mask = ctx.shadow_cache->get(key);
    // Rendering needs a GPU and a mask within the size limit. Only a success is cached, so a
    // failure takes the blur below and is tried again at the next draw.
    if (!mask && ctx.gpu && ShadowCacheV4::mask_side(key, scale) <= kMaxShadowMaskSide) {
      mask = ShadowCacheV4::render(ctx, key);
      if (mask) ctx.shadow_cache->insert(key, *mask);
    }
    if (mask) {
      sb.kind = ButtonShadowBuf::Kind::NineSlice;
      sb.outer = outer;
      // For a key radius of 3, q is 9. A 60 × 20 button has an outer rect of 66 × 26, which leaves
      // a plain centre of 48 × 8 between the corner pieces.
      sb.q = key.radius + 2 * kButtonShadowSpread;
      sb.v = sb.q / ShadowCacheV4::piece_size(key, scale);
      auto strip =
          ShadowCacheV4::build_piece_quads(ShadowCacheV4::slice_rect(outer, sb.q, sb.v), color);
      sb.quads = ShadowCacheV4::push_mask_quads(ctx, *mask, std::move(strip));
      const Rect centre = outer.inset_by(sb.q);
      // The mask pieces leave the middle open, so it is filled with one flat quad in the same
      // colour. Its point order, left pair then right pair, is repeated in on_tick.
      if (!rect_is_empty(centre)) {
        const Offset pts[4] = {{centre.left, centre.top},
                               {centre.left, centre.bottom},
                               {centre.right, centre.top},
                               {centre.right, centre.bottom}};
        if (auto range = RenderLayer::push_colored_ops(ctx, pts, color)) {
          sb.centre = RenderRecord{ctx.frame_token, range->first, range->second};
        }
      }
    }
  }
  if (sb.kind == ButtonShadowBuf::Kind::None) {
    // Small buttons (and a mask the GPU could not make) blur a copy of the background.
    const BlurParams params =
        blur_params(blur_sigma(kButtonShadowSpread), kButtonShadowSpread, ctx.meta.view_scale);
    RenderBuf& b = Renderers::current(ctx);
    RenderOps::set_batch_kind(b, bufs, BatchKind::BlurredShape);
    const auto shapes_before = static_cast<uint32_t>(bufs.shadow_shapes.size());
    const auto first = static_cast<uint32_t>(bufs.vertexs.size());
    // The fill's own mesh, moved down by the drop, serves as the shape to blur, so the shadow
    // follows the rounded corners.
    for (const Offset& p : st.track.vertexs) {
      bufs.vertexs.push_back(
          {color, p.x + st.track_ofs.x, p.y + st.track_ofs.y + kButtonShadowDrop});
    }
    const auto end = static_cast<uint32_t>(bufs.vertexs.size());
    // An empty mesh adds no shape and no operation, and the kind stays None.
    if (end > first) {
      bufs.shadow_shapes.emplace_back(first, end);
      const auto [bf, be] = emit_blur_quad(bufs, params, outer);
      b.ops.push_back(RenderOp::shadow_blur(
          true, shapes_before, static_cast<uint32_t>(bufs.shadow_shapes.size()), bf, be));
      sb.kind = ButtonShadowBuf::Kind::Blurred;
      sb.quads = RenderRecord{ctx.frame_token, first, end};
    }
    // Forces the next set_batch_kind to start afresh after the blur operation instead of
    // continuing this batch.
    b.batch_kind = BatchKind::None;
  }
  if (ctx.composite && sb.kind != ButtonShadowBuf::Kind::None) {
    // A composited layer's vertices are replayed from its texture: nothing to rewrite.
    sb = {};
    sb.kind = ButtonShadowBuf::Kind::Drawn;
  }
}

// Writes shadow, background, border and child in that order, so each covers the one before, and
// records the ranges of the button's own vertices.
template <class Kind>
void ButtonRaw<Kind>::render_impl(UiContextData& ctx) {
  // Advanced before any colour is computed, so a frame drawn between ticks shows the current hover
  // value.
  if (st.shadow_anime.running()) st.shadow_anime.progress(button_clock_now(), node.ptr.get());
  if (st.track.vertexs.empty() || rect_is_empty(st.rect) ||
      !st.rect.overlaps(Renderers::current_clip(ctx))) {
    // Nothing is drawn when empty or clipped away, so the records must go too, or a tick would
    // rewrite vertices that no longer belong to this button. The child is skipped as well.
    st.shadow_buf = {};
    st.bg_buf.reset();
    st.border_buf.reset();
    return;
  }
  ++st.renders;
  draw_shadow(ctx);
  const float v = hover_value();
  const uint32_t bg =
      rgba_lerp(Color::from_u32(st.bg_range[0]), Color::from_u32(st.bg_range[1]), v);
  std::vector<UiVertex> strip;
  button_emit_strip(strip, st.track.vertexs, bg, st.track_ofs);
  RenderBuf& b = Renderers::current(ctx);
  RenderOps::set_batch_kind(b, ctx.render, BatchKind::ColorStrip);
  const uint64_t first = ctx.render.vertexs.size();
  // The range is measured around this append, so it covers exactly the background's vertices and
  // no shadow vertices.
  ctx.render.vertexs.insert(ctx.render.vertexs.end(), strip.begin(), strip.end());
  RenderOps::end_batch(b, ctx.render);
  st.bg_buf = RenderRecord{ctx.frame_token, first, ctx.render.vertexs.size()};
  if (props.border_style && !st.border.vertexs.empty()) {
    const uint32_t bd =
        rgba_lerp(Color::from_u32(st.bd_range[0]), Color::from_u32(st.bd_range[1]), v);
    RenderBuf& lb = Renderers::current(ctx);
    RenderOps::set_batch_kind(lb, ctx.render, BatchKind::ColorList);
    const uint64_t bfirst = ctx.render.vertexs.size();
    for (const Offset& p : st.border.vertexs) {
      ctx.render.vertexs.push_back({bd, p.x + st.bd_rect.left, p.y + st.bd_rect.top});
    }
    st.border_buf = RenderRecord{ctx.frame_token, bfirst, ctx.render.vertexs.size()};
  } else {
    st.border_buf.reset();
  }
  if (kids_.child) kids_.child.run_render(ctx);
}

// ---- events ----------------------------------------------------------------------------

template <class Kind>
void ButtonRaw<Kind>::fire(UiWidgetAncestors& ancestors, UiContext& ctx) {
  if (!props.on_click) return;
  typename Kind::Fn cb = std::move(props.on_click);
  props.on_click = nullptr;
  if constexpr (std::is_same_v<Kind, ButtonOnClickFull>) {
    cb(*this, ancestors, ctx);
  } else {
    (void)ancestors;
    (void)ctx;
    cb();
  }
  // Puts the callback back unless it installed another; only a non-empty replacement is kept.
  if (!props.on_click) props.on_click = std::move(cb);
  node.ptr->request_tick();
}

// Tracks hover, turns gestures into clicks and releases a click that waited for the focus. Hover
// and focus events are handed back unconsumed, so others can react to them too.
template <class Kind>
UiEventResult ButtonRaw<Kind>::handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                                            UiContext& ctx) {
  const uint8_t kind = item->ev.kind;
  if (kind == UiEventKind::HOVER) {
    const bool* left = std::get_if<bool>(&item->ev.payload);
    // The payload says whether the pointer left; a payload of another type counts as not hovered.
    const bool hovered = left && !*left;
    if (hovered != st.hovered) {
      // Recorded even while disabled, when only the animation is withheld.
      st.hovered = hovered;
      if (!props.disabled) {
        uint64_t d;
        {
          // The lock is held just long enough to read the duration and is released before the
          // animation starts.
          auto g = ctx.lock();
          d = anim_duration(g->meta);
        }
        // Keeps the duration above zero when anim_duration returns 0.
        st.shadow_anime.duration_us = std::max<uint64_t>(d, 1);
        const uint64_t now = item->time;
        if (hovered) {
          play_forward(st.shadow_anime, now, *node.ptr);
        } else {
          play_reverse(st.shadow_anime, now, *node.ptr);
        }
      }
      node.ptr->request_tick();
    }
    return {UiEventResult::NOT_CONSUMED, std::move(item)};
  }
  // A button that is disabled or has no callback lets gestures through to others.
  if (kind == UiEventKind::GESTURE && !props.disabled && props.on_click) {
    const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
    if (!g) return {UiEventResult::NOT_CONSUMED, std::move(item)};
    switch (g->kind) {
      case GestureEvent::Tap:
      case GestureEvent::DoubleTap:
      case GestureEvent::LongPress:
        // Swallowed without an action, so that the widgets around the button do not act on a press
        // meant for it.
        return {UiEventResult::STOP, nullptr};
      case GestureEvent::Click: {
        const uint8_t answer = props.slow_tap ? UiEventResult::STOP : 3;
        // With slow_tap only count 0 goes on to click; later taps of the same sequence are
        // consumed silently.
        if (props.slow_tap && g->count != 0) return {answer, nullptr};
        const bool focused = (node.ptr->own_status() & UiNodeStatus::FOCUSED) != 0;
        if (!props.no_focus && !focused) {
          // Asked again when a request got lost; the flag makes it one click on arrival.
          node.ptr->request_focus();
          st.delayed_on_click = true;
        } else if (!st.delayed_on_click) {
          fire(ancestors, ctx);
        }
        return {answer, nullptr};
      }
      default:
        return {UiEventResult::NOT_CONSUMED, std::move(item)};
    }
  }
  if (kind == UiEventKind::FOCUS) {
    const bool* gained = std::get_if<bool>(&item->ev.payload);
    if (gained && *gained && st.delayed_on_click) {
      // Cleared before firing, so a focus change caused by the callback cannot fire the same click
      // twice.
      st.delayed_on_click = false;
      if (!props.disabled) fire(ancestors, ctx);
    }
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// Advances the hover animation and recolours what the last render recorded, without layout or
// drawing. Each rewrite rebuilds its vertices from the cached mesh and offset used for drawing, so
// only the colour word differs.
template <class Kind>
void ButtonRaw<Kind>::on_tick(uint64_t now_us, UiWidgetAncestors&, UiContext& ctx) {
  st.shadow_anime.progress(now_us, node.ptr.get());
  UiNode& n = *node.ptr;
  const float v = hover_value();
  const ButtonShadowBuf& sb = st.shadow_buf;
  const bool wants_shadow = !props.disabled && (st.hovered || v > 0.001f);
  if (wants_shadow && sb.kind == ButtonShadowBuf::Kind::None) {
    // Nothing to recolour yet: the next frame draws the shadow.
    n.request_tick();
  }
  // A shadow that has faded out is still rewritten, with an alpha near 0, which hides it until the
  // next render drops it.
  const uint32_t sc = shadow_color();
  if (sb.kind == ButtonShadowBuf::Kind::Blurred) {
    std::vector<UiVertex> vs;
    button_emit_strip(vs, st.track.vertexs, sc,
                      {st.track_ofs.x, st.track_ofs.y + kButtonShadowDrop});
    rewrite_colored_strip(n, sb.quads, vs, ctx);
  } else if (sb.kind == ButtonShadowBuf::Kind::NineSlice) {
    // Uses the stored rect, piece size and mask share, so the pieces land exactly on the quads
    // already written.
    const auto quads =
        ShadowCacheV4::build_piece_quads(ShadowCacheV4::slice_rect(sb.outer, sb.q, sb.v), sc);
    rewrite_textured_strip(n, sb.quads, quads, ctx);
    if (sb.centre) {
      const Rect c = sb.outer.inset_by(sb.q);
      const Offset pts[4] = {
          {c.left, c.top}, {c.left, c.bottom}, {c.right, c.top}, {c.right, c.bottom}};
      rewrite_colored_quad(n, *sb.centre, pts, sc, ctx);
    }
  }
  // Unset when the last render skipped the button, and then there is nothing to recolour.
  if (st.bg_buf) {
    const uint32_t bg =
        rgba_lerp(Color::from_u32(st.bg_range[0]), Color::from_u32(st.bg_range[1]), v);
    std::vector<UiVertex> vs;
    button_emit_strip(vs, st.track.vertexs, bg, st.track_ofs);
    rewrite_colored_strip(n, *st.bg_buf, vs, ctx);
  }
  if (st.border_buf) {
    const uint32_t bd =
        rgba_lerp(Color::from_u32(st.bd_range[0]), Color::from_u32(st.bd_range[1]), v);
    std::vector<UiVertex> vs;
    button_emit_strip(vs, st.border.vertexs, bd, st.bd_rect.pos());
    rewrite_colored_strip(n, *st.border_buf, vs, ctx);
  }
}

template <class Kind>
void ButtonRaw<Kind>::for_each_child(const std::function<void(UiWidget&)>& visit) {
  if (kids_.child) kids_.child.for_each_child(visit);
}

// The member bodies live in this source file, so each click kind needs its instantiation here; a
// new kind without one would fail to link.
template class ButtonRaw<ButtonOnClickFull>;
template class ButtonRaw<ButtonOnClickPlain>;

}  // namespace orbgui
