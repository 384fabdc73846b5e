/*
 * Exercises the flex container from its two pure helpers and hint folding up to whole frames of
 * update, layout and place. The fixture builds a column or row of probe leaves and runs it. The
 * tests then compare what the container kept in `child_lays` with what each leaf recorded, such as
 * its layout inputs and placed rect. Order matters throughout: update sizes the per-child records
 * and takes each child's widget, layout fills in sizes and positions, and place works from those.
 * Most expected numbers are small enough to check by hand.
 */
#include "orbgui/ui/ui_widgets/flex_container.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::probe_of;
using test_support::ProbeLeaf;

SizeHint flex_weight(float w) {
  return {SizeHint::Flex, w, 0};
}
// The flag limits the factor to the main axis. The hint table below shows `kShrinkCross` setting
// only `cross_shrink`, and a flag of 3 setting both.
SizeHint flex_shrink(float s) {
  return {SizeHint::Shrink, s, SizeHint::kShrinkMain};
}
SizeHint fixed_h(float h) {
  return {SizeHint::FixedHeight, h, 0};
}
constexpr float kInf = INFINITY;

// One container of probe leaves with a context; `run` is a frame's update and layout.
template <class Axis>
struct FlexFixture {
  using Flex = FlexContainerRaw<Axis, ChildList>;
  FlexFixture(FlexProps fp, float margin = 0, bool no_shrink = false)
      : flex(make_props(fp, margin, no_shrink)) {}
  // Static, so the constructor can call it while `flex` does not exist yet. The child list starts
  // empty and is filled through `add`.
  static typename Flex::Props make_props(FlexProps fp, float margin, bool no_shrink) {
    typename Flex::Props p;
    p.flex = fp;
    p.ch_margin = margin;
    p.ch_no_shrink = no_shrink;
    return p;
  }
  // The returned reference survives later calls: the list holds boxed widgets, so growing the
  // vector moves the boxes and not the leaves. An infinite `natural` extent makes a leaf take
  // whatever it is offered; `rigid` makes it keep its natural size even when offered less.
  ProbeLeaf& add(Size natural, std::vector<SizeHint> hints = {}, bool rigid = false) {
    flex.props.children.items.push_back(make_widget<ProbeLeaf>(natural, std::move(hints), rigid));
    return leaf(flex.props.children.items.size() - 1);
  }
  ProbeLeaf& leaf(size_t i) { return probe_of(flex.props.children.items[i]); }
  UnitLayoutRes run(float w, float h) {
    UiContextData& d = data();
    // Several tests run the same container repeatedly, so changes left from an earlier run must
    // not carry into this one.
    d.changes = 0;
    // Must precede the layout, which depends on the child records and widget pointers that update
    // prepares.
    flex.update(d);
    // The origin is zero, so the child positions can be read directly as offsets from the
    // container's start.
    return flex.layout({{0, 0}, w, h}, d.meta);
  }
  // Needs an earlier `run`, because placing uses the sizes and positions the last layout stored.
  UiWidgetRect place(const Rect& r) { return flex.place(r, data()); }
  UiContextData& data() { return ctx.data_unlocked(); }
  // Reads the stored record along the container's own axis, so the same expectations serve rows
  // and columns. `i` is not checked: before the first update `child_lays` is empty.
  float main_size(size_t i) const {
    const Size s = flex.st.child_lays[i].size;
    return std::is_same_v<Axis, UiAxisVertical> ? s.height : s.width;
  }
  float main_pos(size_t i) const {
    const Offset p = flex.st.child_lays[i].pos;
    return std::is_same_v<Axis, UiAxisVertical> ? p.y : p.x;
  }

  // Declared before `flex`, so it is constructed first and destroyed last, and the context
  // outlives the container and its children.
  UiContext ctx = UiContext::create();
  Flex flex;
};
using Column = FlexFixture<UiAxisVertical>;
using Row = FlexFixture<UiAxisHorizontal>;

TEST(FlexContainerTest, GapAndStartTable) {
  struct Case {
    FlexMainAlign align;
    size_t n;
    float g, s;
    FlexGapStart want;
  };
  // SpaceAround splits the leftover by child count and puts half a share in front: 90 / 3 = 30
  // gives gap 4 + 30 = 34 and start 15. SpaceBetween splits it by the spaces between children: 90
  // / 2 = 45 gives gap 49 and start 0. With no child or one child the divisor is 1, so all 80 goes
  // into the gap and nothing divides by zero.
  const Case cases[] = {
      {FlexMainAlign::Start, 3, 4, 90, {4, 0}},
      {FlexMainAlign::Center, 3, 4, 90, {4, 45}},
      {FlexMainAlign::End, 3, 4, 90, {4, 90}},
      {FlexMainAlign::SpaceAround, 3, 4, 90, {34, 15}},
      {FlexMainAlign::SpaceAround, 1, 0, 80, {80, 40}},
      {FlexMainAlign::SpaceAround, 0, 0, 80, {80, 40}},
      {FlexMainAlign::SpaceBetween, 3, 4, 90, {49, 0}},
      {FlexMainAlign::SpaceBetween, 1, 0, 80, {80, 0}},
      {FlexMainAlign::SpaceBetween, 0, 0, 80, {80, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flex_gap_and_start(c.align, c.n, c.g, c.s), c.want)
        << static_cast<int>(c.align) << " n=" << c.n;
  }
  EXPECT_EQ(flex_cross_position(FlexCrossAlign::Start, 10, 100, 40), 10);
  // Stretch starts where Start does, even for a child smaller than the span.
  EXPECT_EQ(flex_cross_position(FlexCrossAlign::Stretch, 10, 100, 40), 10);
  // Half of the free 100 - 40 is 30, added to the span's start at 10. End adds all 60 and gives
  // 70.
  EXPECT_EQ(flex_cross_position(FlexCrossAlign::Center, 10, 100, 40), 40);
  EXPECT_EQ(flex_cross_position(FlexCrossAlign::End, 10, 100, 40), 70);
}

TEST(FlexContainerTest, ApplyHintTable) {
  struct Case {
    std::vector<SizeHint> hints;
    // Only the width rule is compared; no row of the table sets a height.
    LayoutDimLimit want_w;
    float flex, shrink, cross_shrink;
  };
  // When bounds conflict, the hint that came first wins: a maximum of 40 followed by a minimum of
  // 60 ends fixed at 40, while a minimum of 60 followed by a maximum of 30 ends fixed at 60. A
  // fixed size also withstands later bounds. NaN amounts, an infinite shrink, the offset hint and
  // kind 0 leave the defaults in place.
  const Case cases[] = {
      {{}, {0, kInf}, 1, 0, 0},
      {{{SizeHint::FixedWidth, 50, 0}, {SizeHint::MinWidth, 10, 0}}, {50, 50}, 1, 0, 0},
      {{{SizeHint::FixedWidth, 50, 0}, {SizeHint::MaxWidth, 90, 0}}, {50, 50}, 1, 0, 0},
      {{{SizeHint::MaxWidth, 40, 0}, {SizeHint::MinWidth, 60, 0}}, {40, 40}, 1, 0, 0},
      {{{SizeHint::MinWidth, 60, 0}, {SizeHint::MaxWidth, 30, 0}}, {60, 60}, 1, 0, 0},
      {{{SizeHint::MinWidth, 10, 0}, {SizeHint::MaxWidth, 30, 0}}, {10, 30}, 1, 0, 0},
      {{{SizeHint::MinWidth, NAN, 0}, {SizeHint::Flex, NAN, 0}}, {0, kInf}, 1, 0, 0},
      {{{SizeHint::Flex, 3, 0}, {SizeHint::Shrink, 2, 3}}, {0, kInf}, 3, 2, 2},
      {{{SizeHint::Shrink, 2, SizeHint::kShrinkCross}}, {0, kInf}, 1, 0, 2},
      {{{SizeHint::Shrink, kInf, 3}, {SizeHint::HOffset, 9, 0}, {0, 5, 0}}, {0, kInf}, 1, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    FlexLays l;
    // Folded in list order into fresh limits, because the order decides conflicting bounds.
    for (const SizeHint& h : cases[i].hints) l.apply_hint(h);
    EXPECT_EQ(l.rule_width, cases[i].want_w) << i;
    EXPECT_EQ(l.flex, cases[i].flex) << i;
    EXPECT_EQ(l.shrink, cases[i].shrink) << i;
    EXPECT_EQ(l.cross_shrink, cases[i].cross_shrink) << i;
  }
}

TEST(FlexContainerTest, UpdateAggregatesAndOwnHints) {
  Column c({FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Start}, 5);
  // Main minimums are 20 here, 10 for the shrinkable second child and 0 for the third. The plain
  // sum is therefore 20 + 10 of gaps = 30, and the one counting the shrinkable child is 40.
  c.add({kInf, kInf}, {fixed_h(20), {SizeHint::MinWidth, 30, 0}});
  c.add({kInf, kInf}, {{SizeHint::MinHeight, 10, 0},
                       {SizeHint::MaxHeight, 40, 0},
                       flex_shrink(1),
                       {SizeHint::MaxWidth, 70, 0}});
  c.add({kInf, kInf}, {{SizeHint::Shrink, 0.5f, SizeHint::kShrinkCross}});
  c.flex.update(c.data());
  const FlexContainerState& st = c.flex.st;
  ASSERT_EQ(st.child_lays.size(), 3u);
  // Gaps 2 × 5; the shrinkable child's minimum only in the second figure.
  EXPECT_EQ(st.main_lmt, (LayoutDimLimit{30, kInf}));
  EXPECT_EQ(st.main_min_with_shrinked, 40);
  // The cross axis takes the largest of the children's minimums and the largest of their maximums,
  // so the second child's maximum of 70 does not bound a container whose other children are
  // unbounded.
  EXPECT_EQ(st.cross_lmt, (LayoutDimLimit{30, kInf}));
  // The smallest factor counts: the first two children have none, so the third child's 0.5 is not
  // passed up.
  EXPECT_EQ(st.cross_shrink, 0);

  // Empty: zero sums without a margin, the cross shrink at the largest finite float.
  Column e({FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Start}, 5);
  e.flex.update(e.data());
  EXPECT_EQ(e.flex.st.main_lmt, (LayoutDimLimit{0, 0}));
  EXPECT_EQ(e.flex.st.cross_lmt, (LayoutDimLimit{0, 0}));
  EXPECT_EQ(e.flex.st.cross_shrink, 3.4028235e38f);

  std::vector<SizeHint> got;
  c.flex.size_hints(c.data().meta, [&](const SizeHint& h) { got.push_back(h); });
  // The cross axis is reported before the main one. The main minimum is the 30 without the
  // shrinkable child, and neither the infinite maximums nor the zero cross shrink produce a hint.
  const std::vector<SizeHint> want{{SizeHint::MinWidth, 30, 0}, {SizeHint::MinHeight, 30, 0}};
  EXPECT_EQ(got, want);

  // Bounded children: both limits reported; Max drops the main maximum; ch_no_shrink the
  // main minimum; a positive smallest cross shrink is passed on.
  Row r({FlexMainSize::Min, FlexMainAlign::Start, FlexCrossAlign::Start}, 0, true);
  r.add({kInf, kInf}, {{SizeHint::FixedWidth, 10, 0},
                       {SizeHint::MaxHeight, 8, 0},
                       {SizeHint::Shrink, 2, SizeHint::kShrinkCross}});
  r.add({kInf, kInf}, {{SizeHint::FixedWidth, 15, 0},
                       {SizeHint::FixedHeight, 8, 0},
                       {SizeHint::Shrink, 3, SizeHint::kShrinkCross}});
  r.flex.update(r.data());
  got.clear();
  r.flex.size_hints(r.data().meta, [&](const SizeHint& h) { got.push_back(h); });
  // Cross: largest minimum 8 and largest maximum 8, so fixed.
  const std::vector<SizeHint> want_row{{SizeHint::FixedHeight, 8, 0},
                                       {SizeHint::MinWidth, 0, 0},
                                       {SizeHint::MaxWidth, 25, 0},
                                       {SizeHint::Shrink, 2, SizeHint::kShrinkCross}};
  EXPECT_EQ(got, want_row);
}

TEST(FlexContainerTest, SharingByWeight) {
  {  // 1:3 in 100 of content that takes what it is offered.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, kInf}, {flex_weight(1)});
    c.add({10, kInf}, {flex_weight(3)});
    // The height fills the limit because of Max, while the width comes from the widest child and
    // not from the 50 offered.
    EXPECT_EQ(c.run(50, 100).size, (Size{10, 100}));
    EXPECT_EQ(c.main_size(0), 25);
    EXPECT_EQ(c.main_size(1), 75);
    EXPECT_EQ(c.main_pos(1), 25);
  }
  {  // A child that stays below its share is frozen; the other takes the rest.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, 10});
    c.add({10, kInf});
    c.run(50, 100);
    // Each child is first due 50. This one uses only 10, so the second is offered 100 - 10 = 90.
    EXPECT_EQ(c.main_size(0), 10);
    EXPECT_EQ(c.main_size(1), 90);
    // Freezing shows in the working copy of the limits, whose minimum and maximum now meet.
    EXPECT_TRUE(c.flex.st.child_lays[0].flex.height.fixed());
  }
  {  // A weight-0 child keeps its natural size and the weighted ones share what is left.
    Row r({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start}, 10);
    r.add({30, 5}, {flex_weight(0)}, true);
    r.add({kInf, 5});
    EXPECT_EQ(r.run(200, 20).size, (Size{200, 5}));
    EXPECT_EQ(r.main_size(0), 30);
    // What is left is 200 - 30 - 10 of margin = 160, and the second child starts after the first
    // and the gap, at 40.
    EXPECT_EQ(r.main_size(1), 160);
    EXPECT_EQ(r.main_pos(1), 40);
  }
  {  // A maximum freezes the child at it.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, kInf}, {{SizeHint::MaxHeight, 20, 0}});
    c.add({10, kInf});
    c.run(50, 100);
    // An even split would give 50, above the maximum of 20, so the remaining 80 goes to the other
    // child.
    EXPECT_EQ(c.main_size(0), 20);
    EXPECT_EQ(c.main_size(1), 80);
  }
}

TEST(FlexContainerTest, MainAlignmentAndSizeModes) {
  using A = FlexMainAlign;
  struct Case {
    const char* name;
    FlexMainSize size;
    A align;
    int n;  // fixed children of 10
    float margin, limit;
    std::vector<float> want_pos;
    float want_main;
  };
  // In the "around three" row the free space is 130 - 30 - 10 = 90, so the first child starts at
  // 15 and each next one 10 + 5 + 30 = 45 further on. In the "end" row it is 100 - 20 - 2 = 78,
  // which is the first position. NoSpace, Min and an unbounded Max have no leftover to align with,
  // so the children sit at the start and the size is 10 + 4 + 10 = 24.
  const Case cases[] = {
      {"between one", FlexMainSize::Max, A::SpaceBetween, 1, 0, 100, {0}, 100},
      {"around one", FlexMainSize::Max, A::SpaceAround, 1, 0, 100, {45}, 100},
      {"around three 90 free", FlexMainSize::Max, A::SpaceAround, 3, 5, 130, {15, 60, 105}, 130},
      {"between three", FlexMainSize::Max, A::SpaceBetween, 3, 0, 100, {0, 45, 90}, 100},
      {"center", FlexMainSize::Max, A::Center, 2, 0, 100, {40, 50}, 100},
      {"end", FlexMainSize::Max, A::End, 2, 2, 100, {78, 90}, 100},
      {"nospace center is start", FlexMainSize::NoSpace, A::Center, 2, 4, 100, {0, 14}, 24},
      {"max unbounded is nospace", FlexMainSize::Max, A::End, 2, 4, kInf, {0, 14}, 24},
      {"min", FlexMainSize::Min, A::Start, 2, 4, 100, {0, 14}, 24},
      {"empty max", FlexMainSize::Max, A::Center, 0, 4, 100, {}, 100},
      {"empty nospace", FlexMainSize::NoSpace, A::Center, 0, 4, 100, {}, 0},
      {"empty min", FlexMainSize::Min, A::Center, 0, 4, 100, {}, 0},
      {"empty max unbounded", FlexMainSize::Max, A::Center, 0, 4, kInf, {}, 0},
  };
  for (const Case& k : cases) {
    Column c({k.size, k.align, FlexCrossAlign::Start}, k.margin);
    for (int i = 0; i < k.n; ++i) c.add({7, 10}, {fixed_h(10)});
    UnitLayoutRes res = c.run(50, k.limit);
    EXPECT_EQ(res.size.height, k.want_main) << k.name;
    EXPECT_EQ(res.size.width, k.n ? 7 : 0) << k.name;
    // Walks the expected positions, so the empty rows check sizes only.
    for (size_t i = 0; i < k.want_pos.size(); ++i) {
      EXPECT_EQ(c.main_pos(i), k.want_pos[i]) << k.name << " child " << i;
    }
  }
}

TEST(FlexContainerTest, NaturalMinimumsAndShrinking) {
  {  // ch_no_shrink: an infinite unbounded measurement is taken again at 0.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start}, 0, true);
    ProbeLeaf& l = c.add({10, kInf});
    l.record = true;
    c.run(50, 100);
    // At least two measurements come before the real offer; any later inputs are left unchecked.
    ASSERT_GE(l.inputs.size(), 2u);
    EXPECT_EQ(l.inputs[0].height, kInf);
    EXPECT_EQ(l.inputs[1].height, 0);
    EXPECT_EQ(c.main_size(0), 100);
  }
  {  // A child whose content needs 30 even at 0 gets 30 as its minimum.
    Column c({FlexMainSize::Min, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, 30}, {}, true);
    EXPECT_EQ(c.run(50, 100).size.height, 30);
  }
  {  // One shrinkable child of minimum 10 beside a fixed 90: the working minimum falls to
     // the limit 50 over five rounds while the child's own minimum stays 10.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, 90}, {fixed_h(90)});
    c.add({10, 10}, {{SizeHint::MinHeight, 10, 0}, flex_shrink(1)});
    EXPECT_EQ(c.run(50, 50).size.height, 50);
    // The sum starts at 90 + 10 = 100 and stops exactly at the limit.
    EXPECT_EQ(c.flex.st.main_lmt_min, 50);
    // Shrinking must not touch the rule read from the hints.
    EXPECT_EQ(c.flex.st.child_lays[1].flex.rule_height.min, 10);
    // The child past the end is clipped to an empty rect.
    c.place({0, 0, 50, 50});
    // The child starts after the first one's 90, beyond the 50 high rect, so nothing of it remains
    // after clipping.
    EXPECT_EQ(c.leaf(1).placed.height(), 0);
  }
  {  // A shrink too small to move the minimum ends the loop.
    Column c({FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
    c.add({10, 90}, {fixed_h(90)});
    c.add({10, 10}, {{SizeHint::MinHeight, 10, 0}, flex_shrink(1e-30f)});
    // In float arithmetic 100 less so tiny an amount is still 100, so without this stop the loop
    // would repeat unchanged. The container then keeps its minimum and exceeds the limit of 50.
    EXPECT_EQ(c.run(50, 50).size.height, 100);
    EXPECT_EQ(c.flex.st.main_lmt_min, 100);
  }
}

TEST(FlexContainerTest, LayoutCache) {
  Column c({FlexMainSize::Max, FlexMainAlign::Center, FlexCrossAlign::Start}, 4);
  ProbeLeaf& a = c.add({10, kInf});
  ProbeLeaf& b = c.add({10, 20}, {fixed_h(20)});
  UnitLayoutRes first = c.run(50, 100);
  const int la = a.layouts, lb = b.layouts;
  // Within 0.2 and only the margin changed: one layout per child, the stored result.
  c.flex.props.ch_margin = 9;
  c.flex.props.ch_no_shrink = true;
  UnitLayoutRes again = c.run(50.1f, 100.1f);
  EXPECT_EQ(again.size, first.size);
  // A reused result still costs one layout per child, since that is how a changed child size is
  // noticed.
  EXPECT_EQ(a.layouts, la + 1);
  EXPECT_EQ(b.layouts, lb + 1);
  // An alignment change, a size change, a child's new hint: laid out in full.
  struct Step {
    std::function<void()> change;
    float w, h;
  };
  // Steps build on one another: the second changes only the limit, and the third keeps 120 so that
  // the new hint is the only difference.
  const Step steps[] = {
      {[&] { c.flex.props.flex.main_align = FlexMainAlign::End; }, 50, 100},
      {[] {}, 50, 120},
      {[&] { b.hints = {fixed_h(30)}; }, 50, 120},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    const int before = a.layouts;
    c.run(steps[i].w, steps[i].h);
    // A reused result would add exactly one layout, so more than one shows a full pass.
    EXPECT_GT(a.layouts, before + 1) << i;
  }
  EXPECT_EQ(c.main_size(1), 30);
  // A child whose size moves empties the cache.
  c.run(50, 120);
  const int before = a.layouts;
  b.natural.height = 5;
  b.rigid = true;
  // Laid out without an update, so the child's returned size is the only sign that something
  // changed.
  c.flex.layout({{0, 0}, 50, 120}, c.data().meta);
  EXPECT_GT(a.layouts, before + 1);
}

TEST(FlexContainerTest, PlaceCrossAlignAndStretch) {
  {  // A wider child is clipped without Stretch.
    Column c({FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Center});
    c.add({300, 10}, {}, true);
    c.add({20, 10}, {}, true);
    c.run(100, 100);
    UiWidgetRect r = c.place({10, 20, 110, 40});
    EXPECT_EQ(c.leaf(0).placed, (Rect{10, 20, 110, 30}));
    // Centred in the 100 wide span: 10 + (100 - 20) / 2 = 50. Its top is the rect's 20 plus the
    // first child's 10.
    EXPECT_EQ(c.leaf(1).placed, (Rect{50, 30, 70, 40}));
    // The reported rect is the container's own, not the union of its children.
    EXPECT_EQ(r.reactive, (Rect{10, 20, 110, 40}));
  }
  {  // Stretch lays it out again at the container's cross size.
    Column c({FlexMainSize::NoSpace, FlexMainAlign::Start, FlexCrossAlign::Stretch});
    ProbeLeaf& l = c.add({300, 10});
    l.record = true;
    // With no width limit the leaf is first laid out at its natural 300, so the 100 seen below can
    // only come from placing.
    c.run(kInf, 100);
    c.place({0, 0, 100, 10});
    EXPECT_EQ(l.inputs.back().width, 100);
    EXPECT_EQ(l.placed, (Rect{0, 0, 100, 10}));
  }
  {  // A rect longer than laid out moves the children of a non-Start alignment.
    Row r({FlexMainSize::Max, FlexMainAlign::End, FlexCrossAlign::End});
    r.add({10, 5}, {{SizeHint::FixedWidth, 10, 0}});
    r.run(50, 20);
    r.place({0, 0, 80, 20});
    // Layout put the child at 50 - 10 = 40; the rect is 30 longer, so it moves to 70. On the cross
    // axis End gives 20 - 5 = 15.
    EXPECT_EQ(r.leaf(0).placed, (Rect{70, 15, 80, 20}));
  }
}

TEST(FlexContainerTest, BadInputEndsDefined) {
  struct Case {
    const char* name;
    Size natural;
    std::vector<SizeHint> hints;
    float w, h;
  };
  // Infinite limits meet infinite natural sizes in the second row, and in the last the product of
  // minimum and shrink is past the largest float.
  const Case cases[] = {
      {"nan limit", {10, kInf}, {}, NAN, NAN},
      {"inf limits", {kInf, kInf}, {}, kInf, kInf},
      {"nan natural", {NAN, NAN}, {}, 50, 100},
      {"nan hints", {10, 10}, {{SizeHint::FixedHeight, NAN, 0}, flex_weight(NAN)}, 50, 100},
      {"negative limit", {10, 10}, {}, -5, -50},
      {"huge shrink", {10, 10}, {{SizeHint::MinHeight, 1e30f, 0}, flex_shrink(3e38f)}, 50, 100},
  };
  for (const Case& k : cases) {
    for (FlexMainSize ms : {FlexMainSize::Max, FlexMainSize::Min, FlexMainSize::NoSpace}) {
      Column c({ms, FlexMainAlign::SpaceAround, FlexCrossAlign::Stretch}, 3);
      c.add(k.natural, k.hints);
      c.add(k.natural, k.hints, true);
      c.data().meta.fallback_width = 33;
      c.data().meta.fallback_height = 44;
      UnitLayoutRes r = c.run(k.w, k.h);
      // The promise checked is a finite width and a place that completes; the height is not
      // examined.
      EXPECT_FALSE(std::isnan(r.size.width)) << k.name;
      EXPECT_FALSE(std::isinf(r.size.width)) << k.name;
      c.place(Rect::from_xywh(0, 0, 0, 0));
      // Right and bottom lie before left and top, so the rect has negative extents.
      c.place({10, 10, 0, 0});
    }
  }
}

TEST(FlexContainerTest, BoxedChildrenAndSelectFlags) {
  FlexContainerRawProps<BoxedChildren> p;
  p.ch_margin = 2;
  p.flex.main_size = FlexMainSize::NoSpace;
  auto list = std::make_unique<ChildList>();
  list->items.push_back(make_widget<ProbeLeaf>(Size{5, 5}));
  list->items.push_back(make_widget<ProbeLeaf>(Size{5, 5}));
  // Filled before this move, because afterwards the props know the list only through its base
  // class.
  p.children = std::move(list);
  FlexContainerRaw<UiAxisHorizontal> row(std::move(p));
  EXPECT_EQ(row.select_flags(), 1);
  EXPECT_EQ(FlexColumn(FlexColumn::Props{}).select_flags(), 2);
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  row.update(d);
  // The origin passes through unchanged, and the width is 5 + 2 + 5 = 12 even with unbounded
  // limits.
  EXPECT_EQ(row.layout({{3, 4}, kInf, kInf}, d.meta), (UnitLayoutRes{{3, 4}, {12, 5}}));
  std::string dbg;
  row.fmt(dbg);
  EXPECT_NE(dbg.find("NoSpace"), std::string::npos) << dbg;
}

TEST(FlexContainerTest, ListInstances) {
  UiContext ctx = UiContext::create();
  UiContextData& d = ctx.data_unlocked();
  auto [slot, ref] = flex_box_gap6_new();
  // The slot has a node of its own, distinct from that of the column it holds.
  EXPECT_NE(slot->ui_node(), slot->widget().node.ptr);
  for (int i = 0; i < 2; ++i) {
    slot->widget().props.children.items.push_back(
        make_widget<ProbeLeaf>(Size{kInf, 10}, std::vector<SizeHint>{fixed_h(10)}));
  }
  slot->update(d);
  // NoSpace with gaps of 6; Stretch gives each child the whole width when placed.
  EXPECT_EQ(slot->layout({{0, 0}, 80, 500}, d.meta).size, (Size{80, 26}));
  slot->place({0, 0, 80, 26}, d);
  EXPECT_EQ(probe_of(slot->widget().props.children.items[1]).placed, (Rect{0, 16, 80, 26}));

  FlexKindColumn::Props kp;
  kp.flex.main_size = FlexMainSize::NoSpace;
  // The tag 3 plays no part in the layout: the list hands the container only the widget of each
  // pair.
  kp.children.items.emplace_back(make_widget<ProbeLeaf>(Size{5, 7}), 3);
  FlexKindColumn kinds = FlexKindColumn::new_list(std::move(kp));
  kinds.update(d);
  EXPECT_EQ(kinds.layout({{0, 0}, 50, 50}, d.meta).size, (Size{5, 7}));
  EXPECT_EQ(kinds.select_flags(), 2);

  ChildList lazy;
  lazy.items.push_back(make_widget<ProbeLeaf>(Size{5, kInf}));
  FlexColumn col = flex_with_lazy_children(
      std::move(lazy), {FlexMainSize::Max, FlexMainAlign::Start, FlexCrossAlign::Start});
  col.update(d);
  EXPECT_EQ(col.layout({{0, 0}, 50, 40}, d.meta).size, (Size{5, 40}));
}

}  // namespace
}  // namespace orbgui
