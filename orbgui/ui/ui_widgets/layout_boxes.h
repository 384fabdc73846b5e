// Single-child boxes that decide where and how large their child is: `Center` and `Expand`
// (a child inside a larger rect), `SizedBoxRaw` (a fixed size), `LimitedBoxRawTopBottom`
// (bounds, fixed or read from the context at every use) and `SizeTransitionBox` (eases its
// size towards its child's). Except in update, children are driven through the handle's
// runners so they provide to their own descendants.
//
//   UiWidgetBox c = make_widget<Center>(CenterProps{Axes::Both, std::move(label)});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "orbgui/ui/ui_context/layer_cache.h"
#include "orbgui/ui/ui_widgets/flex_container.h"

namespace orbgui {

// Flags of the two axes: 1 horizontal (width), 2 vertical (height).
struct Axes {
  uint8_t bits = 0;
  static constexpr uint8_t H = 1;
  static constexpr uint8_t V = 2;
  static constexpr uint8_t Both = 3;
  constexpr Axes() = default;
  constexpr Axes(uint8_t b) : bits(b) {}  // NOLINT: flags are written as numbers
  bool horizontal() const { return (bits & H) != 0; }
  bool vertical() const { return (bits & V) != 0; }
  friend bool operator==(const Axes&, const Axes&) = default;
  ORB_DEBUG_FIELDS(Axes, bits)
};

// A widget of a node marked for update and its props.
template <class W, class Props>
W new_node_props_widget(Props props) {
  W w(std::move(props));
  w.node.ptr->mark_need_update();
  return w;
}

// A boxed EmptyBox on a new marked node.
UiWidgetBox empty_box_new_boxed();
// The child's hints with those an expanding axis overrides left out (and kind 0).
void filter_expand_hints(Axes expand, UiWidgetCore& child, const UiContextMeta& meta,
                         const SizeHintVisitor& visit);

struct CenterProps {
  Axes expand = Axes::Both;
  UiWidgetBox child = empty_box_new_boxed();
  ORB_DEBUG_FIELDS(CenterProps, expand, child)
};

class Center final : public UiWidgetBase<Center> {
 public:
  Center() : Center(CenterProps{}) {}
  explicit Center(CenterProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override { kids_.child.run_render(ctx); }

  WidgetNode node;
  Axes expand;
  Size child_size;
  UiWidgetRect child_rects;
  ORB_DEBUG_FIELDS(Center, node, expand, child_size, child_rects, kids_)

 private:
  OneChild kids_;
};

struct ExpandProps {
  Axes expand = Axes::Both;
  Axes force_expand = 0;
  float flex = 1.0f;
  UiWidgetBox child;  // may be empty
  ORB_DEBUG_FIELDS(ExpandProps, expand, force_expand, flex, child)
};

class Expand final : public UiWidgetBase<Expand> {
 public:
  explicit Expand(ExpandProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.run_render(ctx);
  }

  WidgetNode node;
  Axes expand;
  Axes force_expand;
  float flex = 1.0f;
  Size child_size;
  UiWidgetRect child_rects;
  ORB_DEBUG_FIELDS(Expand, node, expand, force_expand, flex, child_rects)

 private:
  OptionalChild kids_;
};

struct SizedBoxRawProps {
  Size size;
  UiWidgetBox child;  // may be empty
  ORB_DEBUG_FIELDS(SizedBoxRawProps, size, child)
};

class SizedBoxRaw final : public UiWidgetBase<SizedBoxRaw> {
 public:
  explicit SizedBoxRaw(SizedBoxRawProps p);
  // With `center` the child sits in a `Center` of the box's size.
  static UiWidgetBox with_child(Size size, UiWidgetBox child, bool center);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    (void)meta;
    return {info.pos, size};
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.run_render(ctx);
  }

  WidgetNode node;
  Size size;
  ORB_DEBUG_FIELDS(SizedBoxRaw, node, size)

 private:
  OptionalChild kids_;
};

struct UiBoxLimits {
  LayoutDimLimit width;
  LayoutDimLimit height;
  friend bool operator==(const UiBoxLimits&, const UiBoxLimits&) = default;
  ORB_DEBUG_FIELDS(UiBoxLimits, width, height)
};

// Fixed limits, or a callback evaluated at every use.
struct LimitedBoxLimits {
  using Callback = std::function<UiBoxLimits(const UiContextMeta&)>;
  std::variant<UiBoxLimits, Callback> v;
  // The limits now; a minimum above the maximum raises the maximum to it.
  UiBoxLimits eval(const UiContextMeta& meta) const;
  void debug_fmt(std::string& out) const;
};

struct LimitedBoxRawProps {
  LimitedBoxLimits limits;
  UiWidgetBox child;  // may be empty
  ORB_DEBUG_FIELDS(LimitedBoxRawProps, limits, child)
};

class LimitedBoxRawTopBottom final : public UiWidgetBase<LimitedBoxRawTopBottom> {
 public:
  explicit LimitedBoxRawTopBottom(LimitedBoxRawProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.update(ctx);
  }
  void size_hints(const UiContextMeta& meta, const SizeHintVisitor& visit) override;
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override {
    if (kids_.child) kids_.child.run_render(ctx);
  }
  // The limits with the child's bounds merged in; the child's other hints go to `pass`.
  UiBoxLimits merged_limits(const UiContextMeta& meta, const SizeHintVisitor* pass);

  WidgetNode node;
  LimitedBoxLimits limits;
  ORB_DEBUG_FIELDS(LimitedBoxRawTopBottom, node, limits)

 private:
  OptionalChild kids_;
};

// A boxed limited box of width at most `max_width`.
UiWidgetBox new_limited_box_boxed(UiWidgetBox child, float max_width);

// f(t) = 4t³ below 0.5, else (t - 1)(2t - 2)² + 1.
double ease_in_out_cubic(double t);

struct SizeTransitionBoxProps {
  bool lay_on_transition_size = false;
  UiWidgetBox child;
  ORB_DEBUG_FIELDS(SizeTransitionBoxProps, lay_on_transition_size, child)
};

class SizeTransitionBox final : public UiWidgetBase<SizeTransitionBox> {
 public:
  struct AnimationState {
    AnimationController ctl;
    Size size;
    Size start;
    Size end;
  };
  struct State {
    bool ever_layed = false;
    Size ch_size;
    Size last_size;
    Size last_end_ch_size;
    std::optional<AnimationState> anim;
  };

  explicit SizeTransitionBox(SizeTransitionBoxProps p);
  UiWidgetChildren& children() override { return kids_; }
  void update_impl(UiContextData& ctx) override { kids_.child.update(ctx); }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override;
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override;
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override;
  void render_impl(UiContextData& ctx) override;
  void on_tick(uint64_t now_us, UiWidgetAncestors& ancestors, UiContext& ctx) override;
  // The prepare step at a given time (the clock is the process's UI clock otherwise).
  void prepare_at(const UiWidgetRect& rect, UiContextData& ctx, uint64_t now_us);
  // The size shown now.
  Size shown_size() const;

  WidgetNode node;
  bool lay_on_transition_size = false;
  State st;
  void debug_fmt(std::string& out) const;

 private:
  OneChild kids_;
  Rect rect_;
};

}  // namespace orbgui
