// The boxes widgets get their look from: `StyledBoxRaw` (padding, background, rounded
// border, shadow, and with `Hidden` overflow a clip of its child to the rounded shape) and
// `Card`, a styled box that follows the theme's corner radius and hands its background to
// its subtree as the theme's `last_bg`.
//
//   UiWidgetBox card = make_widget<Card>(default_box_props());
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "orbgui/ui/theme/theme.h"
#include "orbgui/ui/ui_geometry/rounded_rect.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"

namespace orbgui {

// Extra drawing tied to a styled box's shape: prepared with the fill (relative to the box's
// top-left) whenever the shape or the rect changes, rendered right after the box.
class StyleExtension {
 public:
  virtual ~StyleExtension() = default;
  virtual void prepare(const std::vector<Offset>& fill, const Rect& rect, UiContextData& ctx) = 0;
  virtual void render(const Rect& rect, UiContextData& ctx) = 0;
};

struct StyledBoxRawProps {
  BoxInsets padding;
  BoxStyle style;
  UiWidgetBox child;  // may be empty
  std::vector<std::unique_ptr<StyleExtension>> extensions;
};

class StyledBoxRaw final : public UiWidgetBase<StyledBoxRaw> {
 public:
  struct State {
    Rect shadow_rect;
    Rect last_shadow_rect;
    UiWidgetRect child_rects;
    BoxVertexsCache fill;
    BoxVertexsCache border;
  };

  explicit StyledBoxRaw(StyledBoxRawProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  // The visible rect of the box alone: its rect, with the shadow's reach when it has one.
  Rect own_visible_rect(const Rect& r) const;

  WidgetNode node;
  BoxInsets padding;
  BoxStyle style;
  std::vector<std::unique_ptr<StyleExtension>> extensions;
  State st;
  void debug_fmt(std::string& out) const;

 private:
  OptionalChild kids_;
};

struct CardProps {
  bool can_focus = false;
  bool block_wheel = false;
  std::optional<UiColor> color;
  BoxInsets padding{3, 3, 3, 3};
  BorderRadius radius{-1, -1, -1, -1};  // all -1: the theme's
  BoxShadow shadow{BoxShadowTy::ThemeColor, {Color::rgba(0, 0, 0, 255), {1, 1}, 3}};
  UiWidgetBox child = empty_box_new_boxed();
};
CardProps default_box_props();

class Card final : public UiWidgetBase<Card> {
 public:
  explicit Card(CardProps p);
  UiWidgetChildren& children() override { return inner.children(); }
  void provide_to_descendants(UiContextMeta& meta, uint8_t phase) override;
  void update_impl(UiContextData& ctx) override;
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override {
    inner.size_hints(meta, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return inner.layout(info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return inner.place(rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    register_node_rect(rect, ctx);
    inner.prepare_render(rect, ctx);
  }
  void render_impl(UiContextData& ctx) override { inner.render(ctx); }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors& ancestors,
                             UiContext& ctx) override;
  // The background the subtree sees as `last_bg` under `theme`.
  uint32_t background(const UiTheme& theme) const;

  WidgetNode node;
  StyledBoxRaw inner;
  BorderRadius applied_radius;
  CardProps props;
  void debug_fmt(std::string& out) const;
};

// A padded box around a `Center` of `expand` holding `child`.
UiWidgetBox inset16_container(BoxInsets insets, Axes expand, UiWidgetBox child);
// Insets of 16 on every side: centred horizontally, or on both axes.
UiWidgetBox inset16_container_h(UiWidgetBox child);
UiWidgetBox inset16_container_hv(UiWidgetBox child);

}  // namespace orbgui
