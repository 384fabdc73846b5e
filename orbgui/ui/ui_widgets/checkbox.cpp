/*
 * Draws the box and its mark on top of an inner Button that handles the events. A click runs the
 * button's callback, which finds the checkbox as its nearest ancestor and calls toggle. Placing
 * also lays the button out and keeps its rects for prepare_render_impl to hand on, so placing has
 * to come first.
 */
#include "orbgui/ui/ui_widgets/checkbox.h"

#include "orbgui/ui/icon/icon_svg.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orblib/common/fatal.h"

namespace orbgui {

namespace {

Button checkbox_inner_button(ButtonOnClickFull::Fn on_click) {
  ButtonRawProps<ButtonOnClickFull> p;
  // One more than the fill's radius of 2, because the fill is inset by 1 and the two curves then
  // run parallel.
  p.border_radius = 3;
  p.bg = UiColor::primary();
  p.bg_hovered = ButtonBgHovered::lerp_fg(0.1f);
  p.on_click = std::move(on_click);
  return Button(std::move(p));
}

IconProps checkbox_mark_props() {
  IconProps p;
  p.icon = IconBytes::of_static(kCheckMarkSvg);
  p.size = kCheckMarkSize;
  return p;
}

}  // namespace

template <class Kind>
CheckboxRaw<Kind>::CheckboxRaw(CheckboxRawProps<Kind> p)
    : props(std::move(p)),
      st{Icon(checkbox_mark_props()), {}, {}},
      kids_(checkbox_inner_button([](Button&, UiWidgetAncestors& a, UiContext& ctx) {
        // Takes the checkbox off the chain, so toggle receives the ancestors above it. The cast
        // also fails for a checkbox of another Kind.
        UiWidget* parent = a.next();
        CheckboxRaw* self =
            parent ? parent->widget_mut().as_any_mut().template downcast<CheckboxRaw>() : nullptr;
        if (!self) ORB_FATAL("internal error: a checkbox's button outside its checkbox");
        self->toggle(a, ctx);
      })) {
  kids_.child.set_disabled(props.disabled);
  node.ptr->mark(false);
}

template <class Kind>
void CheckboxRaw<Kind>::toggle(UiWidgetAncestors& ancestors, UiContext& ctx) {
  props.checked = !props.checked;
  node.ptr->mark(false);
  if (!props.on_change) return;
  // Moved out so the callback can assign on_change without destroying itself while it runs, then
  // cleared so the last line can tell a replacement from a leftover. A toggle made inside the
  // callback therefore reports nothing, and the checkbox must outlive the call.
  typename Kind::Fn cb = std::move(props.on_change);
  props.on_change = nullptr;
  if constexpr (std::is_same_v<Kind, CheckboxOnChangeValue>) {
    (void)ancestors;
    (void)ctx;
    cb(props.checked);
  } else {
    cb(*this, ancestors, ctx);
  }
  if (!props.on_change) props.on_change = std::move(cb);
}

template <class Kind>
void CheckboxRaw<Kind>::update_impl(UiContextData& ctx) {
  // The mark is not among the children, so its SVG has to be loaded here.
  ui::IconSvg::load_cached(st.icon.st, st.icon.props.icon.bytes, ctx, kCheckMarkSize);
  kids_.child.update(ctx);
}

template <class Kind>
void CheckboxRaw<Kind>::size_hints(const UiContextMeta&, const SizeHintVisitor& visit) {
  visit({SizeHint::FixedWidth, kCheckboxSide, 0});
  visit({SizeHint::FixedHeight, kCheckboxSide, 0});
}

template <class Kind>
UnitLayoutRes CheckboxRaw<Kind>::layout_impl(const UiLayoutInfo& info, UiContextMeta&) {
  return {info.pos, {kCheckboxSide, kCheckboxSide}};
}

template <class Kind>
UiWidgetRect CheckboxRaw<Kind>::place_impl(const Rect& rect, UiContextData& ctx) {
  rect_ = rect;
  // layout_impl answers with a fixed size without asking the button, so the button gets its layout
  // here, before its place.
  kids_.child.layout({rect.pos(), rect.width(), rect.height()}, ctx.meta);
  button_rects_ = kids_.child.place(rect, ctx);
  return UiWidgetRect::both(rect);
}

template <class Kind>
void CheckboxRaw<Kind>::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  this->register_node_rect(rect, ctx);
  // The side of 16 shrinks to 14, and the mark then sits (14 - 12.8) / 2 = 0.6 inside the fill.
  st.bg_rect = rect.reactive.inset_by(1);
  tessellate_rounded_rect(st.fill, Rect::from_size(st.bg_rect.size()), false,
                          ctx.meta.view_scale.scale, 2, 0);
  st.icon.place(st.bg_rect.centered_in({kCheckMarkSize, kCheckMarkSize}), ctx);
  kids_.child.prepare_render(button_rects_, ctx);
}

template <class Kind>
void CheckboxRaw<Kind>::render_impl(UiContextData& ctx) {
  if (!rect_.overlaps(Renderers::current_clip(ctx))) return;
  // Drawn first, so the box covers all but a rim 1 wide where the button shows.
  kids_.child.render(ctx);
  BoxStyle style;
  style.radius = BorderRadius::all(2);
  style.border = {0, UiColor::val(Color{})};
  if (props.checked && !props.disabled) {
    style.bg = UiColor::primary();
  } else {
    style.bg = UiColor::last_bg_lerp_fg(props.disabled ? 0.2f : 0.08f);
  }
  Renderers::draw_box(style, st.bg_rect, st.fill.vertexs, ctx);
  if (props.checked) st.icon.render(ctx);
}

template <class Kind>
void CheckboxRaw<Kind>::debug_fmt(std::string& out) const {
  out += "CheckboxRaw { ui_node: ";
  node.debug_fmt(out);
  out += ", props: CheckboxRawProps { checked: ";
  orblib::write_debug(out, props.checked);
  out += ", disabled: ";
  orblib::write_debug(out, props.disabled);
  out += props.on_change ? ", on_change: Some(..) }" : ", on_change: None }";
  out += ", st: State { bg_rect: ";
  st.bg_rect.debug_fmt(out);
  out += " } }";
}

// The member definitions are in this source file, so another Kind needs its own line here to link.
template class CheckboxRaw<CheckboxOnChangeFnFull>;
template class CheckboxRaw<CheckboxOnChangeValue>;

}  // namespace orbgui
