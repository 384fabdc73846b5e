/*
 * Checks the boxes by running their layout steps by hand on a probe leaf that records how it was
 * laid out and placed. Tables of cases cover expansion, hint filtering and limit merging, each
 * comparing exact sizes or hint lists. The transition test supplies its own timestamps, so eased
 * sizes can be checked without waiting for a clock. A last test covers the theme cache around a
 * flex row.
 */
#include "orbgui/ui/ui_widgets/layout_boxes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/ui/ui_widgets/theme_cache.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::ProbeLeaf;

constexpr float kBoxInf = INFINITY;

// Keeps the hints in the order they were reported, so tests can check order as well as content.
std::vector<SizeHint> hints_of(UiWidgetCore& w, const UiContextMeta& meta) {
  std::vector<SizeHint> out;
  w.size_hints(meta, [&](const SizeHint& h) { out.push_back(h); });
  return out;
}
// The first child must be a ProbeLeaf, since the downcast result is dereferenced unchecked. The
// reference lives only as long as the widget that owns the leaf.
ProbeLeaf& leaf_in(UiWidgetCore& w) {
  return *w.children().get_mut(0).widget_mut().as_any_mut().downcast<ProbeLeaf>();
}
UiWidgetBox rigid_leaf(Size s, std::vector<SizeHint> hints = {}) {
  return make_widget<ProbeLeaf>(s, std::move(hints), true);
}

// GoogleTest builds a new fixture for each test, so changes to the context's meta do not leak from
// one test to another.
struct LayoutBoxesTest : ::testing::Test {
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }
  UiContext ctx = UiContext::create();
};

TEST_F(LayoutBoxesTest, CenterPlacesAndReports) {
  struct Case {
    Axes expand;
    float w, h;
    Size want;
  };
  // The child is 40x20 throughout. Each expanding axis goes to 100, the others keep the child's
  // size, and infinite bounds leave both axes alone.
  const Case cases[] = {
      {Axes::Both, 100, 100, {100, 100}},       {Axes::H, 100, 100, {100, 20}},
      {Axes::V, 100, 100, {40, 100}},           {0, 100, 100, {40, 20}},
      {Axes::Both, kBoxInf, kBoxInf, {40, 20}},
  };
  for (const Case& c : cases) {
    Center center(CenterProps{c.expand, rigid_leaf({40, 20})});
    EXPECT_EQ(center.layout({{0, 0}, c.w, c.h}, meta()).size, c.want) << int(c.expand.bits);
  }
  EXPECT_EQ(Center().expand, Axes::Both);
  // A default Center still has one child, the empty box.
  EXPECT_EQ(Center().children().len(), 1u);

  Center center(CenterProps{Axes::Both, rigid_leaf({40, 20})});
  center.layout({{10, 10}, 100, 100}, meta());
  // The rect does not start at zero, which shows that its origin is added: left is 10 + (100 - 40)
  // / 2 = 40 and top is 10 + (100 - 20) / 2 = 50.
  UiWidgetRect r = center.place({10, 10, 110, 110}, data());
  EXPECT_EQ(leaf_in(center).placed, (Rect{40, 50, 80, 70}));
  EXPECT_EQ(r.reactive, (Rect{10, 10, 110, 110}));
  // A child larger than the rect takes the rect along that axis.
  center.layout({{0, 0}, 30, 100}, meta());
  center.place({0, 0, 30, 100}, data());
  EXPECT_EQ(leaf_in(center).placed, (Rect{0, 40, 30, 60}));
}

TEST_F(LayoutBoxesTest, ExpandFilterTable) {
  // One hint of kind 0, bounds on both axes and an offset, so that each filter rule has something
  // to drop and something to keep.
  const std::vector<SizeHint> child{{0, 1, 0},
                                    {SizeHint::FixedWidth, 10, 0},
                                    {SizeHint::MaxWidth, 20, 0},
                                    {SizeHint::MinWidth, 5, 0},
                                    {SizeHint::FixedHeight, 10, 0},
                                    {SizeHint::MaxHeight, 20, 0},
                                    {SizeHint::HOffset, 3, 0}};
  struct Case {
    Axes expand;
    std::vector<uint32_t> kinds;
  };
  // Kind 0 survives only in the first row, where nothing expands and hints pass unfiltered.
  // Minimum width (4) and the offset (9) remain in every row.
  const Case cases[] = {
      {0, {0, 3, 5, 4, 6, 8, 9}},
      {Axes::H, {4, 6, 8, 9}},
      {Axes::V, {3, 5, 4, 9}},
      {Axes::Both, {4, 9}},
  };
  for (const Case& c : cases) {
    Center center(CenterProps{c.expand, rigid_leaf({1, 1}, child)});
    std::vector<uint32_t> kinds;
    for (const SizeHint& h : hints_of(center, meta())) kinds.push_back(h.kind);
    EXPECT_EQ(kinds, c.kinds) << int(c.expand.bits);
    // Expand reports its weight first, then the same filtered hints.
    Expand e(ExpandProps{c.expand, 0, 2.5f, rigid_leaf({1, 1}, child)});
    std::vector<SizeHint> eh = hints_of(e, meta());
    ASSERT_FALSE(eh.empty());
    EXPECT_EQ(eh[0], (SizeHint{SizeHint::Flex, 2.5f, 0}));
    // The one extra entry is the flex weight.
    EXPECT_EQ(eh.size(), c.kinds.size() + 1);
  }
  // Expand: widened along `expand`; placed at the top-left, filling along `force_expand`.
  Expand e(ExpandProps{Axes::H, Axes::V, 1, rigid_leaf({40, 20})});
  // Forcing the vertical axis does not change the measured height, which stays 20; it acts only in
  // place, where the leaf then reaches down to 65.
  EXPECT_EQ(e.layout({{0, 0}, 100, 100}, meta()).size, (Size{100, 20}));
  e.place({5, 5, 105, 65}, data());
  EXPECT_EQ(leaf_in(e).placed, (Rect{5, 5, 45, 65}));
  Expand none(ExpandProps{Axes::Both, 0, 1, {}});
  // The infinite width cannot be filled and there is no child to measure, so it is 0, while the
  // finite height is taken.
  EXPECT_EQ(none.layout({{0, 0}, kBoxInf, 7}, meta()).size, (Size{0, 7}));
}

TEST_F(LayoutBoxesTest, SizedBoxKeepsItsSize) {
  SizedBoxRaw b(SizedBoxRawProps{{120, 30}, rigid_leaf({10, 10})});
  // The constraints of 50x10 are smaller than the box and are ignored.
  EXPECT_EQ(b.layout({{3, 4}, 50, 10}, meta()), (UnitLayoutRes{{3, 4}, {120, 30}}));
  const std::vector<SizeHint> want{{SizeHint::FixedWidth, 120, 0}, {SizeHint::FixedHeight, 30, 0}};
  EXPECT_EQ(hints_of(b, meta()), want);
  EXPECT_EQ(leaf_in(b).layouts, 0);  // the child waits for prepare
  UiWidgetBox centred = SizedBoxRaw::with_child({50, 50}, rigid_leaf({10, 10}), true);
  EXPECT_NE(centred.children().get_mut(0).widget_mut().as_any_mut().downcast<Center>(), nullptr);
}

TEST_F(LayoutBoxesTest, LimitedBoxLimits) {
  meta().view_scale.width = 800;
  LimitedBoxRawProps p;
  // The callback halves the view width, so 800 gives a limit of 400. The leaf's infinite natural
  // width makes the limit visible in the result.
  p.limits.v = LimitedBoxLimits::Callback([](const UiContextMeta& m) {
    return UiBoxLimits{{0, m.view_scale.width * 0.5f}, {}};
  });
  p.child = make_widget<ProbeLeaf>(Size{kBoxInf, 10});
  LimitedBoxRawTopBottom box(std::move(p));
  EXPECT_EQ(box.layout({{0, 0}, 1000, 100}, meta()).size, (Size{400, 10}));
  meta().view_scale.width = 500;  // no update of the box in between
  EXPECT_EQ(box.layout({{0, 0}, 1000, 100}, meta()).size, (Size{250, 10}));

  struct Case {
    UiBoxLimits limits;
    std::vector<SizeHint> child;
    UiBoxLimits want;
  };
  // A child's maximum of 500 cannot widen a limit of 300, and a fixed size is clamped into the
  // range. In the last row NaN limits become open ones and the NaN hint is ignored.
  const Case cases[] = {
      {{{0, 300}, {0, kBoxInf}}, {}, {{0, 300}, {0, kBoxInf}}},
      {{{0, 300}, {0, kBoxInf}}, {{SizeHint::MinWidth, 50, 0}}, {{50, 300}, {0, kBoxInf}}},
      {{{0, 300}, {0, kBoxInf}}, {{SizeHint::MaxWidth, 500, 0}}, {{0, 300}, {0, kBoxInf}}},
      {{{0, 300}, {0, kBoxInf}}, {{SizeHint::FixedWidth, 500, 0}}, {{300, 300}, {0, kBoxInf}}},
      {{{0, 300}, {10, 40}}, {{SizeHint::FixedHeight, 5, 0}}, {{0, 300}, {10, 10}}},
      // A minimum above the maximum raises the maximum.
      {{{200, 100}, {0, kBoxInf}}, {}, {{200, 200}, {0, kBoxInf}}},
      {{{0, 100}, {0, kBoxInf}}, {{SizeHint::MinWidth, 150, 0}}, {{150, 150}, {0, kBoxInf}}},
      {{{NAN, NAN}, {0, kBoxInf}}, {{SizeHint::MinWidth, NAN, 0}}, {{0, kBoxInf}, {0, kBoxInf}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    LimitedBoxRawProps q;
    q.limits.v = cases[i].limits;
    q.child = rigid_leaf({1, 1}, cases[i].child);
    LimitedBoxRawTopBottom b(std::move(q));
    EXPECT_EQ(b.merged_limits(meta(), nullptr), cases[i].want) << i;
  }
  // The fault case through a callback: min 200 over max 100 lays out at 200.
  LimitedBoxRawProps q;
  q.limits.v = LimitedBoxLimits::Callback([](const UiContextMeta&) {
    return UiBoxLimits{{200, 100}, {0, kBoxInf}};
  });
  LimitedBoxRawTopBottom b(std::move(q));
  // There is no child, so the width comes from the minimum alone and the height is 0.
  EXPECT_EQ(b.layout({{0, 0}, 1000, 100}, meta()).size, (Size{200, 0}));
  UiWidgetBox lim = new_limited_box_boxed(make_widget<ProbeLeaf>(Size{kBoxInf, 5}), 90);
  // The height stays at the leaf's 5, because only the width is limited.
  EXPECT_EQ(lim.layout({{0, 0}, 1000, 100}, meta()).size, (Size{90, 5}));
}

TEST_F(LayoutBoxesTest, SizeTransitionEasesToTheChild) {
  EXPECT_EQ(ease_in_out_cubic(0), 0);
  EXPECT_EQ(ease_in_out_cubic(1), 1);
  // Runs the same change of size with animations off and on. Both start a transition; with them
  // off, the first tick ends it.
  for (bool instant : {false, true}) {
    meta().animations_enabled = instant ? 0 : 1;
    SizeTransitionBox box(SizeTransitionBoxProps{false, rigid_leaf({50, 100})});
    ProbeLeaf& leaf = leaf_in(box);
    // Runs one frame in the order the box needs. The returned height is taken before prepare, so a
    // transition started in this frame shows only in a later one.
    auto frame = [&](uint64_t now) {
      Size s = box.layout({{0, 0}, 500, 500}, meta()).size;
      box.place(Rect::from_size(s), data());
      box.prepare_at(UiWidgetRect::both(Rect::from_size(s)), data(), now);
      return s.height;
    };
    UiWidgetAncestors none;
    // The first frame has nothing to ease from and shows the child's full height.
    EXPECT_EQ(frame(1000), 100);
    leaf.natural.height = 200;
    EXPECT_EQ(frame(2000), 100);  // the transition starts here
    ASSERT_TRUE(box.st.anim.has_value());
    if (instant) {
      box.on_tick(2001, none, ctx);
      // The tick one microsecond later has ended the transition and stored 200 as the settled
      // height.
      EXPECT_EQ(frame(3000), 200);
      EXPECT_FALSE(box.st.anim.has_value());
      continue;
    }
    const uint64_t d = box.st.anim->ctl.duration_us;
    ASSERT_EQ(d, 250000u);
    // The eased values at a quarter, half and three quarters are 0.0625, 0.5 and 0.9375, applied
    // to the step from 100 to 200.
    const float want[] = {106.25f, 150, 193.75f};
    for (int i = 0; i < 3; ++i) {
      // The tick has to come before the frame, because it computes the size that layout then
      // reports.
      box.on_tick(2000 + d * (i + 1) / 4, none, ctx);
      EXPECT_FLOAT_EQ(frame(2000 + d * (i + 1) / 4), want[i]) << i;
    }
    box.on_tick(2000 + d, none, ctx);
    // The final tick drops the animation, so this height comes from the stored last size, and
    // prepare finds no difference that would start another.
    EXPECT_EQ(frame(2000 + d + 1), 200);
    EXPECT_FALSE(box.st.anim.has_value());
    EXPECT_EQ(leaf.placed.height(), 200);
  }
}

TEST_F(LayoutBoxesTest, ThemeCacheCapturesOnRequest) {
  FlexRow::Props p;
  p.children.items.push_back(rigid_leaf({10, 4}));
  auto cache = ThemeCache<FlexRow>::new_boxed({FlexRow::new_list(std::move(p))});
  // The theme has to be in the context before the updates below, as the capture reads it from
  // there.
  meta().provide_theme(UiTheme::for_mode(true));
  cache->update(data());
  EXPECT_EQ(cache->theme_cache, nullptr);  // not asked for
  cache->cache_theme = true;
  cache->update(data());
  ASSERT_NE(cache->theme_cache, nullptr);
  EXPECT_EQ(cache->theme_cache->ty, ThemeType::Dark);
  // The request is cleared once served, so one request gives one capture.
  EXPECT_FALSE(cache->cache_theme);
  // Everything else is the child's.
  EXPECT_EQ(cache->layout({{0, 0}, 100, 100}, meta()).size, (Size{100, 4}));
  EXPECT_EQ(cache->select_flags(), 0);
  EXPECT_EQ(cache->children().len(), 1u);
}

}  // namespace
}  // namespace orbgui
