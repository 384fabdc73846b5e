// The forwarding container, the pixel snap of rectangles, and the expand wrapper in an
// unbounded column.
#include "orbgui/ui/ui_widget/container_widget.h"

#include <gtest/gtest.h>

#include <vector>

#include "orbgui/ui/ui_geometry/pixel_snap.h"
#include "orbgui/ui/ui_widgets/flex_container.h"
#include "orbgui/ui/ui_widgets/layout_boxes.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

std::vector<SizeHint> container_wg_hints(UiWidgetCore& w, const UiContextMeta& meta) {
  std::vector<SizeHint> out;
  w.size_hints(meta, [&](const SizeHint& h) { out.push_back(h); });
  return out;
}

TEST(ContainerWidget, ForwardsToItsChildAfterItsOwnSize) {
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  const SizeHint child_hint{SizeHint::MinWidth, 5, 0};
  Container c(ContainerProps{Size{24, 12}}, test_support::probe_box({30, 10}, {child_hint}));
  EXPECT_EQ(container_wg_hints(c, d.meta),
            (std::vector<SizeHint>{
                {SizeHint::FixedWidth, 24, 0}, {SizeHint::FixedHeight, 12, 0}, child_hint}));
  EXPECT_EQ(c.layout({{2, 3}, 100, 100}, d.meta), (UnitLayoutRes{{2, 3}, {30, 10}}));
  EXPECT_EQ(c.place({2, 3, 32, 13}, d).reactive, (Rect{2, 3, 32, 13}));
  EXPECT_EQ(test_support::probe_of(c.child()).placed, (Rect{2, 3, 32, 13}));
  int visited = 0;
  c.for_each_child([&](UiWidget&) { ++visited; });
  EXPECT_EQ(visited, 1);

  // Without a child: no hints but its size, laid out at its size where unbounded.
  Container empty(ContainerProps{Size{8, 9}});
  EXPECT_EQ(container_wg_hints(empty, d.meta).size(), 2u);
  EXPECT_EQ(empty.layout({{0, 0}, INFINITY, 40}, d.meta).size, (Size{8, 40}));
  empty.for_each_child([&](UiWidget&) { ++visited; });
  EXPECT_EQ(visited, 1);
}

TEST(PixelSnapRect, FloorsTheTopLeftCeilsTheBottomRightAndOrders) {
  struct Case {
    Rect in;
    float scale;
    Rect want;
  };
  const Case cases[] = {
      {{0.2f, 0.7f, 10.1f, 10.0f}, 1, {0, 0, 11, 10}},
      {{0.2f, 0.7f, 10.1f, 10.0f}, 2, {0, 0.5f, 10.5f, 10}},
      {{-1.25f, -0.1f, 3.3f, 2.6f}, 2, {-1.5f, -0.5f, 3.5f, 3}},
      {{5.5f, 4.5f, 2.5f, 1.5f}, 1, {3, 2, 5, 4}},  // inverted: snapped, then ordered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixel_snap_rect(c.in, c.scale), c.want);
  }
}

// An expand of both axes inside a column that is unbounded downwards keeps its child's
// height and takes the column's width.
TEST(ExpandInColumn, BothAxesInAnUnboundedColumnKeepTheChildsHeight) {
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  std::vector<UiWidgetBox> kids;
  kids.push_back(make_widget<Expand>(
      ExpandProps{Axes::Both, 0, 1, test_support::probe_box({30, 14}, {}, true)}));
  FlexColumn col = flex_with_lazy_children(ChildList(std::move(kids)), FlexProps{});
  col.update(d);
  const UnitLayoutRes r = col.layout({{0, 0}, 80, INFINITY}, d.meta);
  EXPECT_EQ(r.size.height, 14);
  UiWidget& e = col.children().get_mut(0);
  EXPECT_EQ(e.widget_mut().as_any_mut().downcast<Expand>()->child_size, (Size{30, 14}));
}

}  // namespace
}  // namespace orbgui
