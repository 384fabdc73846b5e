#include "orbgui/ui/ui_widgets/styled_box.h"

#include <algorithm>
#include <cmath>

#include "orbgui/ui/ui_context/render_ops.h"

namespace orbgui {

namespace {

bool has_shadow(const BoxStyle& s) {
  const Shadow& sh = s.shadow.shadow;
  return sh.offset.x != 0 || sh.offset.y != 0 || sh.blur_radius != 0;
}

float sbox_sub(float v, float d) {
  const float r = v - d;
  return r > 0 ? r : 0;  // NaN falls to 0 too
}

}  // namespace

StyledBoxRaw::StyledBoxRaw(StyledBoxRawProps p)
    : padding(p.padding),
      style(std::move(p.style)),
      extensions(std::move(p.extensions)),
      kids_(std::move(p.child)) {
  node.ptr->mark_need_update();
}

void StyledBoxRaw::debug_fmt(std::string& out) const {
  out += "StyledBoxRaw { padding: ";
  padding.debug_fmt(out);
  out += ", style: ";
  style.debug_fmt(out);
  out += ", shadow_rect: ";
  st.shadow_rect.debug_fmt(out);
  out += " }";
}

void StyledBoxRaw::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (!kids_.child) return;
  if (padding.is_zero()) return kids_.child.size_hints(meta, visit);
  const Size t = padding.total();
  kids_.child.size_hints(meta, [&](const SizeHint& h) {
    SizeHint g = h;
    if (h.kind >= SizeHint::FixedWidth && h.kind <= SizeHint::MaxWidth) g.value += t.width;
    if (h.kind >= SizeHint::FixedHeight && h.kind <= SizeHint::MaxHeight) g.value += t.height;
    visit(g);
  });
}

UnitLayoutRes StyledBoxRaw::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  const Size t = padding.total();
  const UiLayoutInfo inner{{info.pos.x + padding.left, info.pos.y + padding.top},
                           sbox_sub(info.width, t.width),
                           sbox_sub(info.height, t.height)};
  UnitLayoutRes r;
  if (kids_.child) {
    r = kids_.child.run_layout(inner, meta);
  } else {
    r = {inner.pos,
         {std::isinf(inner.width) ? meta.fallback_width : inner.width,
          std::isinf(inner.height) ? meta.fallback_height : inner.height}};
  }
  return {{r.pos.x - padding.left, r.pos.y - padding.top},
          {r.size.width + t.width, r.size.height + t.height}};
}

Rect StyledBoxRaw::own_visible_rect(const Rect& r) const {
  if (!has_shadow(style)) return r;
  const Shadow& sh = style.shadow.shadow;
  return r.union_with(r.expand(sh.blur_radius).translated(sh.offset));
}

UiWidgetRect StyledBoxRaw::place_impl(const Rect& rect, UiContextData& ctx) {
  st.shadow_rect = rect;
  const UiWidgetRect own{rect, own_visible_rect(rect)};
  if (!kids_.child) return own;
  st.child_rects = kids_.child.run_place(rect.inset(padding), ctx);
  return UiWidgetRect::union_visible(own, st.child_rects);
}

void StyledBoxRaw::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  const float scale = ctx.meta.view_scale.scale;
  const Rect shape = Rect::from_size(st.shadow_rect.size());
  const float radius = style.radius.tl;
  bool changed = tessellate_rounded_rect(st.fill, shape, false, scale, radius, 0);
  if (style.border.width > 0) {
    changed |= tessellate_rounded_rect(st.border, shape, true, scale, radius, style.border.width);
  } else if (!st.border.vertexs.empty()) {
    st.border = {};
    changed = true;
  }
  if (changed || st.shadow_rect != st.last_shadow_rect) {
    st.last_shadow_rect = st.shadow_rect;
    for (auto& ext : extensions) ext->prepare(st.fill.vertexs, st.shadow_rect, ctx);
  }
  register_node_rect(rect, ctx);
  if (!kids_.child) return;
  if (style.overflow == BoxOverflow::Hidden) {
    Renderers::push_region_clip(ctx, st.shadow_rect.clip_to(Renderers::current_clip(ctx)));
    kids_.child.run_prepare_render(st.child_rects, ctx);
    Renderers::pop_region_clip(ctx);
  } else {
    kids_.child.run_prepare_render(st.child_rects, ctx);
  }
}

void StyledBoxRaw::render_impl(UiContextData& ctx) {
  const Rect clip = Renderers::current_clip(ctx);
  std::optional<RenderRecord> shape;
  if (st.shadow_rect.overlaps(clip)) {
    shape = Renderers::draw_box(style, st.shadow_rect, st.fill.vertexs, ctx);
    if (!st.border.vertexs.empty()) {
      Renderers::draw_fill(style, st.border.vertexs, st.shadow_rect.pos(), ctx);
    }
    for (auto& ext : extensions) ext->render(st.shadow_rect, ctx);
  }
  if (!kids_.child) return;
  if (style.overflow != BoxOverflow::Hidden) return kids_.child.run_render(ctx);

  auto [prev, n] =
      RenderOps::push_clip(Renderers::current(ctx), ctx.render, st.shadow_rect.clip_to(clip));
  if (shape) {
    // The rounded shape masks the child: its fill range enters a stencil level.
    RenderBuf& b = Renderers::current(ctx);
    RenderOps::close_batch(b, ctx.render);
    const uint8_t level = ctx.stencil_level;
    const uint8_t next = level == 0xFF ? level : static_cast<uint8_t>(level + 1);
    b.ops.push_back(RenderOp::stencil_enter(level, next, shape->first, shape->end));
    ctx.stencil_level = next;
    kids_.child.run_render(ctx);
    RenderBuf& e = Renderers::current(ctx);
    RenderOps::close_batch(e, ctx.render);
    ctx.stencil_level = level;
    e.ops.push_back(RenderOp::stencil_exit(level, shape->first, shape->end));
  } else {
    kids_.child.run_render(ctx);
  }
  RenderOps::pop_clip(Renderers::current(ctx), ctx.render, prev, n);
}

// ---- Card ------------------------------------------------------------------------------

CardProps default_box_props() {
  return CardProps{};
}

namespace {

bool follows_theme(const BorderRadius& r) {
  return r.tl == -1 && r.tr == -1 && r.bl == -1 && r.br == -1;
}

StyledBoxRawProps card_inner_props(CardProps& p) {
  StyledBoxRawProps s;
  s.padding = p.padding;
  s.child = std::exchange(p.child, empty_box_new_boxed());
  s.style.radius = follows_theme(p.radius) ? BorderRadius::all(3) : p.radius;
  s.style.bg = p.color ? *p.color : UiColor::bg();
  s.style.border = {0, UiColor::val(Color{})};
  s.style.shadow = p.shadow;
  s.style.overflow = BoxOverflow::Visible;
  return s;
}

}  // namespace

Card::Card(CardProps p) : inner(card_inner_props(p)), props(std::move(p)) {
  applied_radius = inner.style.radius;
  node.ptr->add_ev_flags(7);
  node.ptr->set_flags(32);
  node.ptr->mark_need_update();
}

void Card::debug_fmt(std::string& out) const {
  out += "Card { inner: ";
  inner.debug_fmt(out);
  out += ", applied_radius: ";
  applied_radius.debug_fmt(out);
  out += " }";
}

uint32_t Card::background(const UiTheme& theme) const {
  return props.color ? props.color->resolve_with(theme) : theme.base_color.bg.to_u32();
}

void Card::provide_to_descendants(UiContextMeta& meta, uint8_t phase) {
  (void)phase;
  const UiTheme& theme = meta.theme();
  const uint32_t bg = background(theme);
  if (bg == theme.last_bg.to_u32()) return;
  UiTheme t = theme;
  t.last_bg = Color::from_u32(bg);
  meta.provide_theme(std::move(t));
}

void Card::update_impl(UiContextData& ctx) {
  const BorderRadius want = follows_theme(props.radius) ? ctx.meta.theme().radius : props.radius;
  if (want != applied_radius) {
    applied_radius = want;
    inner.style.radius = want;
  }
  inner.update(ctx);
}

UiEventResult Card::handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) {
  if (item->ev.kind == UiEventKind::SCROLL && props.block_wheel) {
    return {UiEventResult::STOP, nullptr};
  }
  if (item->ev.kind == UiEventKind::GESTURE && props.can_focus) {
    if (const auto* g = std::get_if<GestureEvent>(&item->ev.payload);
        g && g->kind == GestureEvent::Click) {
      node.ptr->request_focus();
    }
  }
  return {UiEventResult::NOT_CONSUMED, std::move(item)};
}

// ---- Inset containers ------------------------------------------------------------------

UiWidgetBox inset16_container(BoxInsets insets, Axes expand, UiWidgetBox child) {
  StyledBoxRawProps p;
  p.padding = insets;
  p.child = make_widget<Center>(CenterProps{expand, std::move(child)});
  return make_widget<StyledBoxRaw>(std::move(p));
}

UiWidgetBox inset16_container_h(UiWidgetBox child) {
  return inset16_container({16, 16, 16, 16}, Axes::H, std::move(child));
}

UiWidgetBox inset16_container_hv(UiWidgetBox child) {
  return inset16_container({16, 16, 16, 16}, Axes::Both, std::move(child));
}

}  // namespace orbgui
