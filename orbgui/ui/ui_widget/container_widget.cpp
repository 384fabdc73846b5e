/*
 * Hands each pass to the optional child and supplies a fallback when there is none, while
 * registering the container's own node rect either way.
 */
#include "orbgui/ui/ui_widget/container_widget.h"

namespace orbgui {

void Container::size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) {
  if (props.size) {
    visit({SizeHint::FixedWidth, props.size->width, 0});
    visit({SizeHint::FixedHeight, props.size->height, 0});
  }
  if (children_.child) children_.child.size_hints(meta, visit);
}

UnitLayoutRes Container::layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) {
  if (children_.child) return children_.child.layout(info, meta);
  // Reached only without a child; with size 8 by 9, width unbounded and height 40, the result is 8
  // by 40.
  return {info.pos, info.resolve_size(props.size.value_or(Size{0, 0}))};
}

UiWidgetRect Container::place_impl(const Rect& rect, UiContextData& ctx) {
  if (!children_.child) return UiWidgetRect::both(rect);
  return children_.child.place(rect, ctx);
}

void Container::prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) {
  register_node_rect(rect, ctx);
  if (children_.child) children_.child.prepare_render(rect, ctx);
}

void Container::render_impl(UiContextData& ctx) {
  if (children_.child) children_.child.render(ctx);
}

}  // namespace orbgui
