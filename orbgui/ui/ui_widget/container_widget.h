// A plain wrapper around an optional child: every pass goes to the child, and its size
// hints lead with the container's own size (a fixed width and height) when it has one.
//
//   make_widget<Container>(ContainerProps{Size{24, 24}}, make_widget<Spacer>());
#pragma once

#include <optional>

#include "orbgui/ui/ui_widget/ui_widget_base.h"

namespace orbgui {

struct ContainerProps {
  std::optional<Size> size;  // reported as fixed width and height before the child's hints
};

class Container final : public UiWidgetBase<Container> {
 public:
  Container() = default;
  explicit Container(ContainerProps p, UiWidgetBox child = {})
      : props(p), children_(std::move(child)) {}

  UiWidgetChildren& children() override { return children_; }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;

  WidgetNode node;
  ContainerProps props;
  UiWidgetBox& child() { return children_.child; }
  void debug_fmt(std::string& out) const { out += "Container"; }

 private:
  OptionalChild children_;
};

}  // namespace orbgui
