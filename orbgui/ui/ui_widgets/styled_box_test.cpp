#include "orbgui/ui/ui_widgets/styled_box.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::ProbeLeaf;

struct StyledBoxTest : ::testing::Test {
  StyledBoxTest() { data().set_view_size(400, 400, 1); }
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  std::vector<SizeHint> hints_of(UiWidgetCore& w) {
    std::vector<SizeHint> out;
    w.size_hints(meta(), [&](const SizeHint& h) { out.push_back(h); });
    return out;
  }
  UiContext ctx = UiContext::create();
};

StyledBoxRaw padded(BoxInsets pad, UiWidgetBox child) {
  StyledBoxRawProps p;
  p.padding = pad;
  p.child = std::move(child);
  return StyledBoxRaw(std::move(p));
}

TEST_F(StyledBoxTest, HintsAndLayoutGrowByPadding) {
  const std::vector<SizeHint> child{{SizeHint::FixedWidth, 100, 0},
                                    {SizeHint::MinHeight, 30, 0},
                                    {SizeHint::MaxWidth, 200, 0},
                                    {SizeHint::Flex, 2, 0}};
  StyledBoxRaw zero = padded({}, test_support::probe_box(Size{1, 1}, child));
  EXPECT_EQ(hints_of(zero), child);
  StyledBoxRaw pad = padded({5, 10, 7, 10}, test_support::probe_box(Size{1, 1}, child));
  const std::vector<SizeHint> want{{SizeHint::FixedWidth, 120, 0},
                                   {SizeHint::MinHeight, 42, 0},
                                   {SizeHint::MaxWidth, 220, 0},
                                   {SizeHint::Flex, 2, 0}};
  EXPECT_EQ(hints_of(pad), want);
  EXPECT_TRUE(hints_of(*std::make_unique<StyledBoxRaw>(StyledBoxRawProps{})).empty());

  // Child laid out inside the padding; the result around it.
  StyledBoxRaw box = padded({5, 10, 7, 10}, test_support::probe_box(Size{40, 20}, {}, true));
  EXPECT_EQ(box.layout({{1, 2}, 300, 300}, meta()), (UnitLayoutRes{{1, 2}, {60, 32}}));
  // No child and unbounded: the fallback size inside the padding.
  meta().fallback_width = 50;
  meta().fallback_height = 60;
  StyledBoxRaw empty = padded({1, 2, 3, 4}, {});
  EXPECT_EQ(empty.layout({{0, 0}, INFINITY, INFINITY}, meta()).size, (Size{56, 64}));
  EXPECT_EQ(empty.layout({{0, 0}, 4, INFINITY}, meta()).size, (Size{6, 64}));  // 4 < 6: 0
  EXPECT_EQ(empty.layout({{0, 0}, NAN, 10}, meta()).size, (Size{6, 10}));
  UiWidgetBox hv = inset16_container_hv(test_support::probe_box(Size{40, 20}, {}, true));
  EXPECT_EQ(hv.layout({{0, 0}, INFINITY, INFINITY}, meta()).size, (Size{72, 52}));
}

TEST_F(StyledBoxTest, PlaceWithShadowReach) {
  struct Case {
    Shadow shadow;
    Rect want_visible;
  };
  const Case cases[] = {
      {{Color::rgba(0, 0, 0, 255), {0, 0}, 0}, {10, 10, 50, 30}},
      {{Color::rgba(0, 0, 0, 255), {1, 1}, 3}, {8, 8, 54, 34}},
      {{Color::rgba(0, 0, 0, 255), {-4, 0}, 0}, {6, 10, 50, 30}},
  };
  for (const Case& c : cases) {
    StyledBoxRaw b = padded({2, 2, 2, 2}, test_support::probe_box(Size{10, 10}));
    b.style.shadow.shadow = c.shadow;
    b.layout({{10, 10}, 40, 20}, meta());
    UiWidgetRect r = b.place({10, 10, 50, 30}, data());
    EXPECT_EQ(r.reactive, (Rect{10, 10, 50, 30}));
    EXPECT_EQ(r.visible, c.want_visible);
    EXPECT_EQ(b.st.child_rects.reactive, (Rect{12, 12, 48, 28}));
  }
}

TEST_F(StyledBoxTest, HiddenOverflowMasksTheChild) {
  for (BoxOverflow overflow : {BoxOverflow::Visible, BoxOverflow::Hidden}) {
    StyledBoxRaw b = padded({}, test_support::probe_box(Size{300, 300}, {}, true));
    b.style.bg = UiColor::val(Color::rgba(10, 20, 30, 255));
    b.style.radius = BorderRadius::all(8);
    b.style.overflow = overflow;
    b.layout({{0, 0}, 100, 100}, meta());
    UiWidgetRect r = b.place({20, 20, 120, 120}, data());
    data().render.reset();
    b.prepare_render(r, data());
    EXPECT_FALSE(b.st.fill.vertexs.empty());
    b.render(data());
    std::vector<uint8_t> kinds;
    for (const RenderOp& op : Renderers::current(data()).ops) {
      if (op.kind >= RenderOpKind::ClipPush && op.kind <= RenderOpKind::StencilExit) {
        kinds.push_back(op.kind);
      }
    }
    if (overflow == BoxOverflow::Visible) {
      EXPECT_TRUE(kinds.empty());
    } else {
      EXPECT_EQ(kinds, (std::vector<uint8_t>{10, 12, 13, 11}));
    }
    EXPECT_EQ(data().stencil_level, 0);
  }
}

TEST_F(StyledBoxTest, CardFollowsTheThemeAndHandsItsBackground) {
  UiTheme theme = UiTheme::for_mode(false);
  theme.radius = BorderRadius::all(9);
  theme.last_bg = Color::rgba(1, 2, 3, 255);
  meta().provide_theme(theme);

  Card follows(default_box_props());
  EXPECT_EQ(follows.inner.style.radius, BorderRadius::all(3));
  follows.update(data());
  EXPECT_EQ(follows.inner.style.radius, BorderRadius::all(9));
  CardProps own = default_box_props();
  own.radius = BorderRadius::all(5);
  Card fixed(std::move(own));
  fixed.update(data());
  EXPECT_EQ(fixed.inner.style.radius, BorderRadius::all(5));
  EXPECT_EQ(fixed.children().len(), 1u);

  // The subtree sees the card's background as last_bg (the base colour without a colour).
  const size_t n = meta().provider_len();
  follows.provide_to_descendants(meta(), 0);
  EXPECT_EQ(meta().theme().last_bg, theme.base_color.bg);
  meta().truncate_providers(n);
  // Nothing is pushed when it is already the theme's.
  CardProps same = default_box_props();
  same.color = UiColor::val(Color::rgba(1, 2, 3, 255));
  Card c(std::move(same));
  c.provide_to_descendants(meta(), 0);
  EXPECT_EQ(meta().provider_len(), n);

  // Events: the wheel is blocked only on request.
  for (bool block : {false, true}) {
    CardProps p = default_box_props();
    p.block_wheel = block;
    Card card(std::move(p));
    UiWidgetAncestors none;
    UiEventResult r = card.handle_event(
        box_event_item(UiEvent{UiEventKind::SCROLL, ui_ev::Scroll{}}, nullptr, 0), none, ctx);
    EXPECT_EQ(r.consumed(), block);
  }
}

}  // namespace
}  // namespace orbgui
