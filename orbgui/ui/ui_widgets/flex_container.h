// Rows and columns: `FlexContainerRaw<Axis, Children>` stacks its children along the main
// axis (`UiAxisVertical`: a column, `UiAxisHorizontal`: a row) and shares the line among
// them by flex weights, minimum and maximum sizes and shrink factors read from their size
// hints. The algorithm is written once over a vertical flag (flex_container.cpp); the
// template only picks the axis and the children collection.
//
//   FlexContainerRawProps<ChildList> p;
//   p.flex = {FlexMainSize::Max, FlexMainAlign::SpaceBetween, FlexCrossAlign::Stretch};
//   p.children.items.push_back(std::move(a));
//   auto column = FlexContainerRaw<UiAxisVertical, ChildList>::new_list(std::move(p));
//
// Update sizes the per-child records (`child_lays`) and takes each child's widget; layout
// and place then allocate nothing. Children must not be replaced or reordered between an
// update and the layout that follows it (a new child count is caught and re-read).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbgui/ui/ui_widget/ui_widget_base.h"
#include "orbgui/ui/ui_widget/updater_widget.h"

namespace orbgui {

struct LayoutDimLimit {
  float min = 0;
  float max = INFINITY;
  bool fixed() const { return min == max; }
  friend bool operator==(const LayoutDimLimit&, const LayoutDimLimit&) = default;
  ORB_DEBUG_FIELDS(LayoutDimLimit, min, max)
};

enum class FlexMainSize : uint8_t { Max = 0, Min = 1, NoSpace = 2 };
enum class FlexMainAlign : uint8_t {
  Start = 0,
  Center = 1,
  End = 2,
  SpaceAround = 3,
  SpaceBetween = 4
};
enum class FlexCrossAlign : uint8_t { Start = 0, Center = 1, End = 2, Stretch = 3 };
void debug_fmt(std::string& out, FlexMainSize v);
void debug_fmt(std::string& out, FlexMainAlign v);
void debug_fmt(std::string& out, FlexCrossAlign v);

// Reports one dimension's bounds as hints: one fixed, nothing for an infinite minimum, a
// minimum only under an infinite maximum, else a minimum and a maximum.
void report_dim_limit(LayoutDimLimit l, bool width, const SizeHintVisitor& visit);

struct FlexGapStart {
  float gap = 0;
  float start = 0;
  friend bool operator==(const FlexGapStart&, const FlexGapStart&) = default;
};
// The gap between children and the offset of the first, for n children, margin g and
// leftover space s.
FlexGapStart flex_gap_and_start(FlexMainAlign align, size_t n, float g, float s);
// A child's cross start within the span [x0, x0 + a) for its cross size s.
float flex_cross_position(FlexCrossAlign align, float x0, float a, float s);

struct FlexProps {
  FlexMainSize main_size = FlexMainSize::Max;
  FlexMainAlign main_align = FlexMainAlign::Start;
  FlexCrossAlign cross_align = FlexCrossAlign::Start;
  friend bool operator==(const FlexProps&, const FlexProps&) = default;
  ORB_DEBUG_FIELDS(FlexProps, main_size, main_align, cross_align)
};

// One child's limits: the rules from its hints and the working copies one layout narrows.
struct FlexLays {
  LayoutDimLimit rule_width;
  LayoutDimLimit rule_height;
  LayoutDimLimit width;
  LayoutDimLimit height;
  float flex = 1.0f;
  float shrink = 0;
  float cross_shrink = 0;

  // Folds one hint into the rules; NaN amounts and kinds other than 1 to 8 are skipped.
  void apply_hint(const SizeHint& h);
  // The eleven values compared exactly (NaN never gets in: `apply_hint` skips it).
  bool same_values(const FlexLays& o) const;
  ORB_DEBUG_FIELDS(FlexLays, rule_width, rule_height, width, height, flex, shrink, cross_shrink)
};

struct ChildLay {
  bool layouted = false;
  FlexLays flex;
  Offset pos;
  Size size;
  UiWidgetRect ui_rects;
  UiLayoutInfo last_info;
  // The child's own widget (a boxed child's owned one), taken in update: its entries
  // provide for its subtree themselves, so the layout and place calls skip the handle.
  UiWidgetCore* core = nullptr;
  ORB_DEBUG_FIELDS(ChildLay, layouted, flex, pos, size, ui_rects, last_info)
};

struct FlexContainerState {
  LayoutDimLimit main_lmt;
  float main_min_with_shrinked = 0;
  float main_lmt_min = 0;
  LayoutDimLimit cross_lmt;
  float cross_shrink = 0;
  std::vector<ChildLay> child_lays;
  std::optional<std::tuple<FlexProps, UiLayoutInfo, UnitLayoutRes>> last_lay_info;
  Offset top_left;
  ORB_DEBUG_FIELDS(FlexContainerState, main_lmt, main_min_with_shrinked, main_lmt_min, cross_lmt,
                   cross_shrink, child_lays, last_lay_info, top_left)
};

// The props the algorithm reads (everything but the children).
struct FlexConfig {
  bool ch_no_shrink = false;
  FlexProps flex;
  float ch_margin = 0;
};

// The algorithm over a vertical flag; `FlexContainerRaw` forwards to it.
namespace flex_impl {
void update(bool vertical, const FlexConfig& cfg, FlexContainerState& st, UiNode& node,
            UiWidgetChildren& kids, UiContextData& ctx);
void size_hints(bool vertical, const FlexConfig& cfg, const FlexContainerState& st,
                const SizeHintVisitor& visit);
UnitLayoutRes layout(bool vertical, const FlexConfig& cfg, FlexContainerState& st,
                     UiWidgetChildren& kids, const UiLayoutInfo& li, UiContextMeta& meta);
UiWidgetRect place(bool vertical, const FlexConfig& cfg, FlexContainerState& st,
                   UiWidgetChildren& kids, const Rect& r, UiContextData& ctx);
void prepare_children(FlexContainerState& st, UiWidgetChildren& kids, UiContextData& ctx);
}  // namespace flex_impl

// The common children form: one boxed collection.
using BoxedChildren = std::unique_ptr<UiWidgetChildren>;

template <class Children>
struct FlexContainerRawProps {
  bool ch_no_shrink = false;
  FlexProps flex;
  float ch_margin = 0;
  Children children{};
  ORB_DEBUG_FIELDS(FlexContainerRawProps, ch_no_shrink, flex, ch_margin)
};

template <class Axis, class Children = BoxedChildren>
class FlexContainerRaw final : public UiWidgetBase<FlexContainerRaw<Axis, Children>> {
  static constexpr bool kVertical = std::is_same_v<Axis, UiAxisVertical>;
  static_assert(kVertical || std::is_same_v<Axis, UiAxisHorizontal>);

 public:
  using Props = FlexContainerRawProps<Children>;

  explicit FlexContainerRaw(Props p) : props(std::move(p)) { node.ptr->mark_need_update(); }
  static UiWidgetBox new_boxed(Props p) { return make_widget<FlexContainerRaw>(std::move(p)); }
  static FlexContainerRaw new_list(Props p) requires(!std::is_same_v<Children, BoxedChildren>) {
    return FlexContainerRaw(std::move(p));
  }

  UiWidgetChildren& children() override {
    if constexpr (std::is_same_v<Children, BoxedChildren>) {
      return props.children ? *props.children : empty_children();
    } else {
      return props.children;
    }
  }
  uint8_t select_flags() const override { return kVertical ? 2 : 1; }
  void update_impl(UiContextData& ctx) override {
    flex_impl::update(kVertical, config(), st, *node.ptr, children(), ctx);
  }
  void size_hints(const UiContextMeta&, const SizeHintVisitor& visit) override {
    flex_impl::size_hints(kVertical, config(), st, visit);
  }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    return flex_impl::layout(kVertical, config(), st, children(), info, meta);
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    return flex_impl::place(kVertical, config(), st, children(), rect, ctx);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    this->register_node_rect(rect, ctx);
    flex_impl::prepare_children(st, children(), ctx);
  }
  void render_impl(UiContextData& ctx) override {
    UiWidgetChildren& kids = children();
    for (size_t i = 0; i < kids.len(); ++i) kids.get_mut(i).widget_mut().render(ctx);
  }

  FlexConfig config() const { return {props.ch_no_shrink, props.flex, props.ch_margin}; }

  WidgetNode node;
  Props props;
  FlexContainerState st;
  ORB_DEBUG_FIELDS(FlexContainerRaw, node, props, st)
};

// A list of boxed children each carrying a one-byte kind tag.
class KindChildList final : public UiWidgetChildren {
 public:
  UiAnyRef as_any_mut() override { return UiAnyRef::of(items); }
  size_t len() const override { return items.size(); }
  const UiWidget& get(size_t i) const override {
    if (i >= items.size()) children_index_out_of_bounds(i, items.size());
    return items[i].first;
  }
  UiWidget& get_mut(size_t i) override {
    if (i >= items.size()) children_index_out_of_bounds(i, items.size());
    return items[i].first;
  }
  void run_update_each(UiContextData& ctx) override {
    for (auto& item : items) item.first.run_update(ctx);
  }
  std::vector<std::pair<UiWidgetBox, uint8_t>> items;
};

// The list-children instances.
using FlexColumn = FlexContainerRaw<UiAxisVertical, ChildList>;
using FlexKindColumn = FlexContainerRaw<UiAxisVertical, KindChildList>;
using FlexRow = FlexContainerRaw<UiAxisHorizontal, ChildList>;

// A column over `children` with `flex` and no margin, for children sized lazily.
FlexColumn flex_with_lazy_children(ChildList children, FlexProps flex);
// An empty column with gaps of 6 (NoSpace, Start, Stretch) in a slot that code outside the
// tree fills through the returned handle.
std::pair<std::unique_ptr<UpdaterWidget<FlexColumn>>, UpdaterWidgetRef<FlexColumn>>
flex_box_gap6_new();

}  // namespace orbgui
