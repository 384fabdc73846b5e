/*
 * Checks scrolling at two levels. The first tests drive the momentum model directly, feeding it
 * hand-made microsecond timestamps and an offset that each step updates in place, so smoothing,
 * fling, rubber band and bounce have exact expected values. The later ones put a real box through
 * status, layout, place and prepare, send it events through the dispatcher and then tick it until
 * it stops asking. An input mostly sets a target or a speed that later ticks carry out, while key,
 * thumb and ensure-visible moves show in the offset at once. A box has to go through `frame`
 * before its overflow and thumb mean anything.
 */
#include "orbgui/ui/ui_widgets/scroll_box.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orbgui/platform/key_code.h"
#include "orbgui/ui/ui_context/render_ops.h"
#include "orbgui/ui/ui_node/status_manager.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_widgets/widgets_test_leaf.h"

namespace orbgui {
namespace {

using test_support::probe_box;
using test_support::ProbeLeaf;

// ---- momentum ----

constexpr uint64_t kSbT0 = 1'000'000;
// One frame in microseconds, the unit of every timestamp here: 16 ms.
constexpr uint64_t kSbFrame = 16'000;

// A negative wheel delta raises the offset, so `-target` aims at `target`. The 0 handed back is
// the unused part of the delta: with an overflow of 1000 all of it fits.
TEST(ScrollMomentumTest, SmoothingNeverOvershootsAndSnaps) {
  for (float target : {100.0f, 3.0f, 0.25f}) {
    ScrollMomentum m;
    float o = 0;
    EXPECT_EQ(m.wheel_input(kSbT0, o, 1000, -target), 0);
    uint64_t now = kSbT0;
    int ticks = 0;
    bool more = true;
    // The tick bound makes a model that does not settle fail the `more` check below instead of
    // hanging the test.
    while (more && ticks < 200) {
      now += kSbFrame;
      const float before = o;
      more = m.step(o, now, 1000);
      EXPECT_LE(o, target) << target;
      EXPECT_GE(o, before) << target;
      // An offset within 0.3 px of the target must already equal it. For the target 0.25 that
      // holds from the start, so the first step has to land on it exactly.
      if (std::fabs(target - o) < 0.3f) {
        EXPECT_EQ(o, target) << "snapped " << target;
      }
      ++ticks;
    }
    EXPECT_FALSE(more) << target;
    EXPECT_EQ(o, target);
    EXPECT_FALSE(m.is_active());
  }
}

TEST(ScrollMomentumTest, StepLengthsAreCapped) {
  // Bounce: a second late moves only 1/30 s.
  ScrollMomentum b;
  // The bounce is set up by hand: the content rests at 0 and is shown at -100, with no speed yet.
  // The full second would give a speed of 1200 × 100 × 1 = 120000; the cap of 1/30 s gives 4000.
  b.bouncing = true;
  b.scroll_pos = 0;
  b.bounce_last_tick = kSbT0;
  float o = -100;
  b.step(o, kSbT0 + 1'000'000, 500);
  EXPECT_FLOAT_EQ(b.stretch_v, 1200.0f * 100 / 30);

  // Wheel: a second late moves 0.1 s (ended input: smooth time 0.02).
  ScrollMomentum w;
  o = 0;
  w.wheel_input(kSbT0, o, 1000, -100);
  w.step(o, kSbT0 + 1'000'000, 1000);
  float v = 0;
  EXPECT_FLOAT_EQ(o, smooth_damp(v, 0, 100, 0.02f, 0.1f));

  // dt 0: still active, nothing moves.
  ScrollMomentum z;
  o = 10;
  z.wheel_input(kSbT0, o, 1000, -100);
  // The step comes at the same timestamp as the input, so no time has passed. It must still return
  // true, or the ticks would stop before the target is reached.
  EXPECT_TRUE(z.step(o, kSbT0, 1000));
  EXPECT_EQ(o, 10);
  z.begin_drag(kSbT0, 10);
  z.drag_input(kSbT0, 1000, -20);
  EXPECT_TRUE(z.step(o, kSbT0, 1000));
  EXPECT_EQ(o, 10);
}

// Speeds below 250 px/s in either direction are dropped, and so are non-finite ones, which would
// otherwise spread into the offset. Exactly 250 is kept.
TEST(ScrollMomentumTest, FlingThresholdAndTravel) {
  struct Case {
    float speed, stored;
  } cases[] = {{249, 0}, {-249, 0}, {250, 250}, {-250, -250}, {NAN, 0}, {INFINITY, 0}};
  for (const Case& c : cases) {
    ScrollMomentum m;
    m.start_inertia(kSbT0, c.speed);
    EXPECT_EQ(m.inertia.speed, c.stored) << c.speed;
  }
  ScrollMomentum m;
  m.start_inertia(kSbT0, 1000);
  // A positive speed lowers the offset. Distance is v² / 2a = 1000² / (2 × 500) = 1000 px, so 2000
  // runs down to 1000, and the time is v / a = 2 s, checked to within one frame.
  float o = 2000;
  uint64_t now = kSbT0;
  while (m.step(o, now += kSbFrame, 5000)) {
  }
  EXPECT_NEAR(o, 1000, 0.5f) << "1000 px/s under 500 px/s² friction goes 1000 px";
  EXPECT_NEAR(static_cast<double>(now - kSbT0), 2e6, kSbFrame);
  // Hitting the start ends it early.
  ScrollMomentum e;
  e.start_inertia(kSbT0, 1000);
  o = 100;
  now = kSbT0;
  while (e.step(o, now += kSbFrame, 5000)) {
  }
  EXPECT_EQ(o, 0);
  // Covering 100 px from 1000 px/s takes about 103 ms, so under 200 ms shows that the fling
  // stopped at the start instead of running its full 2 s against it.
  EXPECT_LT(now - kSbT0, 200'000u);
}

// The smooth time depends on whether wheel input is still arriving, judged by the silence since
// the last input against the measured interval between inputs.
TEST(ScrollMomentumTest, WheelIntervalAndSmoothTime) {
  ScrollMomentum m;
  float o = 0;
  uint64_t now = kSbT0;
  for (int i = 0; i < 6; ++i, now += kSbFrame) {
    m.wheel_input(now, o, 10'000, -40);
    m.step(o, now, 10'000);
  }
  // The loop moves `now` one frame past the last input; this returns it to that input's time, from
  // which the silences below are counted.
  now -= kSbFrame;
  EXPECT_EQ(m.wheel.interval, 16'000u);
  // 16 ms on: the input goes on (smooth time 0.06).
  ScrollMomentum on = m;
  float o1 = o, v1 = on.wheel.v;
  on.step(o1, now + 16'000, 10'000);
  const float want_on = smooth_damp(v1, o, on.wheel.target, 0.06f, 0.016f);
  EXPECT_FLOAT_EQ(o1, want_on);
  // 33 ms silent (more than twice the interval): it ended (0.02 s).
  ScrollMomentum off = m;
  float o2 = o, v2 = off.wheel.v;
  // Moving the last tick to 17 ms keeps this step at 33 - 17 = 16 ms, the same length as in the
  // other case, while the silence is 33 ms, just over 2 × 16. The smooth time is then the one
  // thing that changes.
  off.wheel.last_tick = now + 17'000;
  off.step(o2, now + 33'000, 10'000);
  EXPECT_FLOAT_EQ(o2, smooth_damp(v2, o, off.wheel.target, 0.02f, 0.016f));
  // A gap over 120 ms is counted as 120 ms.
  m.wheel_input(now + 300'000, o, 10'000, -1);
  EXPECT_EQ(m.wheel.interval, 120'000u);
  // Non-finite input is handed back and changes nothing.
  const float target = m.wheel.target;
  EXPECT_TRUE(std::isnan(m.wheel_input(now, o, 10'000, NAN)));
  EXPECT_EQ(m.wheel.target, target);
}

// The stretch shown is 40 × d / (|d| + 40) for a pull of d: 200 px shows as 33.33, and however
// long the pull it stays under 40. The model keeps the raw pull in `stretch_input`, apart from the
// base offset, so that a reversal can be worked off exactly.
TEST(ScrollMomentumTest, RubberBandPullBouncesBack) {
  EXPECT_FLOAT_EQ(rubber_band(-200), -40.0f * 200 / 240);
  EXPECT_FLOAT_EQ(rubber_band(10000), 40.0f * 10000 / 10040);
  EXPECT_EQ(rubber_band(0), 0);
  ScrollMomentum m;
  m.set_overflow(true);
  m.begin_drag(kSbT0, 0);
  EXPECT_NEAR(m.drag_input(kSbT0 + 10'000, 500, 200), -33.33f, 0.01f);
  EXPECT_EQ(m.stretch_input, -200);
  EXPECT_EQ(m.scroll_pos, 0);
  // Reversing undoes the stretch first, then moves the base.
  m.drag_input(kSbT0 + 20'000, 500, -50);
  EXPECT_EQ(m.stretch_input, -150);
  EXPECT_EQ(m.scroll_pos, 0);
  // Of the 250 px, 150 use up the remaining stretch and the other 100 move the base from 0 to 100.
  m.drag_input(kSbT0 + 30'000, 500, -250);
  EXPECT_EQ(m.stretch_input, 0);
  EXPECT_EQ(m.scroll_pos, 100);
  // Past the end the same way round.
  m.drag_input(kSbT0 + 40'000, 500, -450);
  EXPECT_EQ(m.stretch_input, 50);
  EXPECT_EQ(m.scroll_pos, 500);

  ScrollMomentum p;
  p.set_overflow(true);
  p.begin_drag(kSbT0, 0);
  float o = p.drag_input(kSbT0 + 8'000, 500, 200);
  // Releasing while stretched starts the bounce; the offset at this point is about -33.33.
  p.release(kSbT0 + 8'000, 500);
  EXPECT_TRUE(p.bouncing);
  uint64_t now = kSbT0 + 8'000;
  int ticks = 0;
  while (p.step(o, now += kSbFrame, 500) && ++ticks < 500) {
    // The return may pass the edge by less than half a pixel, and the last step must leave exactly
    // 0 with no stretch remaining.
    EXPECT_LT(o, 0.5f);
  }
  EXPECT_EQ(o, 0);
  EXPECT_EQ(p.stretch_input, 0);
  EXPECT_FALSE(p.is_active());
}

// A release turns the tracked drag samples into inertia. The speed keeps the sign of the finger's
// movement, which is opposite to that of the offset.
TEST(ScrollMomentumTest, DragReleaseFlingsOnInTheDragsDirection) {
  ScrollMomentum m;
  m.begin_drag(kSbT0, 1000);
  // The finger moves up 10 px every 10 ms: the offset grows at 1000 px/s.
  for (int i = 1; i <= 5; ++i) m.drag_input(kSbT0 + i * 10'000, 5000, -10);
  EXPECT_EQ(m.drag_tracker.len(), 5u);
  m.release(kSbT0 + 50'000, 5000);
  EXPECT_NEAR(m.inertia.speed, -1000, 1) << "negative speed: the offset keeps growing";
  float o = 1050;
  m.step(o, kSbT0 + 66'000, 5000);
  EXPECT_GT(o, 1050);
  // Samples under 5 ms apart merge; at most 20 are kept.
  SpeedTracker t;
  // At 6 ms apart each sample stands on its own; of the hundred, the newest twenty remain. The one
  // added next comes 1 ms after the last and becomes the newest value without lengthening the
  // list.
  for (int i = 0; i < 100; ++i) t.add(static_cast<float>(i), kSbT0 + i * 6'000);
  EXPECT_EQ(t.len(), 20u);
  t.add(200, kSbT0 + 99 * 6'000 + 1'000);
  EXPECT_EQ(t.len(), 20u);
  EXPECT_EQ(t.at(19).first, 200);
  // A non-finite drag delta changes nothing.
  const float target = m.drag.target;
  EXPECT_EQ(m.drag_input(kSbT0, 5000, NAN), target);
}

// ---- scroll box ----

uint64_t g_sb_clock = kSbT0;
uint64_t sb_test_clock() {
  return g_sb_clock;
}

// Fixture with a context of its own, a 400 × 400 view and scale 1, so one logical pixel is one
// device pixel and snapped positions can be read as whole numbers.
struct ScrollBoxTest : ::testing::Test {
  ScrollBoxTest() {
    data().set_view_size(400, 400, 1);
    data().changes = 0;
    set_scroll_box_clock(sb_test_clock);
  }
  // The clock hook is global, so it is put back for whatever runs next in the process.
  ~ScrollBoxTest() override { set_scroll_box_clock(nullptr); }
  UiContextData& data() { return ctx.data_unlocked(); }
  UiContextMeta& meta() { return data().meta; }

  // Builds a vertical box around a probe leaf 300 wide and `content_h` high. The leaf replaces any
  // child already in `p`, so callers set just the other props.
  static std::unique_ptr<VScrollBox> make_box(float content_h, ScrollBoxProps p = {}) {
    p.child = probe_box({300, content_h}, {}, true);
    return std::make_unique<VScrollBox>(std::move(p));
  }
  static ProbeLeaf& leaf(VScrollBox& b) { return test_support::probe_of(b.child()); }
  // Runs the status pass, where the box reports its noted scroll causes to `on_scroll`.
  void status(UiWidget& w) { StatusManager::update(0, true, w, ctx); }
  // One frame without the render call, in the order the box depends on: layout measures the
  // content, place applies the offset and prepare follows from the placed rect. At the default
  // height of 200 the overflow is the content height minus 200.
  void frame(VScrollBox& b, Rect r = {0, 0, 300, 200}) {
    status(b);
    b.layout({r.pos(), r.width(), r.height()}, meta());
    UiWidgetRect pr = b.place(r, data());
    b.prepare_render(pr, data());
    // What the end of a rendered frame leaves: no layout pending.
    StatusManager::replace_bits(
        b, UiNodeStatus::CHANGED | UiNodeStatus::CHILDREN_CHANGED | UiNodeStatus::NEED_LAYOUT, 0);
  }
  // Sends an event to `w` and lets it bubble through `a`. With the default empty chain, whatever
  // the widget does not use comes back in the result for the test to inspect.
  UiEventResult send(UiWidget& w, UiEvent ev, uint64_t time, UiWidgetAncestors a = {}) {
    return dispatch_to_target_and_bubble(box_event_item(std::move(ev), nullptr, time), a, w, ctx);
  }
  static UiEvent wheel(float dx, float dy) { return {UiEventKind::SCROLL, ui_ev::Scroll{dx, dy}}; }
  static UiEvent key(const char* name, uint32_t mods = 0) {
    ui_ev::Key k;
    k.physical_key = {true, key_code_from_name(name).value(), 0};
    k.modifiers = mods;
    return UiEvent::key(k);
  }
  // Ticks every frame until the box stops asking; the tick count.
  int run_ticks(VScrollBox& b, uint64_t& now) {
    int n = 0;
    while ((b.ui_node()->own_ev_flags() & WidgetEventFlags::TICK) && n < 1000) {
      now += kSbFrame;
      g_sb_clock = now;
      broadcast_tick(b, now, ctx);
      ++n;
    }
    return n;
  }

  UiContext ctx = UiContext::create();
};

// The axis and `overscroll` both show in the node's traits: 8 for vertical, 4 for horizontal, and
// 16 in place of 8, not added to it, once overscroll is on.
TEST_F(ScrollBoxTest, ConstructionDeclaresInterestAndAxes) {
  auto v = make_box(100);
  EXPECT_EQ(v->ui_node()->own_ev_flags() & 0x31, 0x31);
  EXPECT_EQ(v->ui_node()->traits(), 8);
  EXPECT_EQ(v->scroll_bar().ui_node()->own_ev_flags(), WidgetEventFlags::GESTURE);
  ScrollBoxProps over;
  over.overscroll = true;
  EXPECT_EQ(make_box(100, std::move(over))->ui_node()->traits(), 16);
  HScrollBoxProps hp;
  hp.child = probe_box({10, 10});
  EXPECT_EQ(HScrollBox(std::move(hp)).ui_node()->traits(), 4);

  // The selection-region wrap: skipped for a region child and with `no_select_region`.
  int wraps = 0;
  set_select_region_wrap([&](UiWidgetBox c) {
    ++wraps;
    return c;
  });
  make_box(10);
  ScrollBoxProps none;
  none.no_select_region = true;
  make_box(10, std::move(none));
  EXPECT_EQ(wraps, 1);
  // The installed wrapper is global and refers to the local `wraps`, so it has to be removed
  // before this test returns.
  set_select_region_wrap(nullptr);
}

// With a viewport of 200, an excess of 0.2 px still counts as fitting and 0.3 px does not, which
// keeps rounding noise from bringing up a bar. A box that fits must return the wheel delta whole,
// or an outer box could not scroll.
TEST_F(ScrollBoxTest, ShortContentHasNoBarAndPassesTheWholeDelta) {
  struct Case {
    float content;
    bool bar;
  } cases[] = {{150, false}, {200, false}, {200.2f, false}, {200.3f, true}, {1000, true}};
  for (const Case& c : cases) {
    auto b = make_box(c.content);
    frame(*b);
    EXPECT_EQ(b->shows_bar(), c.bar) << c.content;
    EXPECT_EQ(b->st.thumb_rect == Rect{}, !c.bar) << c.content;
    UiEventResult r = send(*b, wheel(0, -30), kSbT0);
    if (c.bar) {
      EXPECT_GT(b->st.scroll.wheel.target, 0) << c.content;
    } else {
      ASSERT_EQ(r.code, UiEventResult::NOT_CONSUMED) << c.content;
      EXPECT_EQ(std::get<ui_ev::Scroll>(r.item->ev.payload).dy, -30) << c.content;
    }
  }
}

TEST_F(ScrollBoxTest, WheelEndsAtTheEndAndTheRestGoesToTheOuterBox) {
  // outer (200 high) ⊃ inner (100 high) ⊃ content 300: inner can move 200, outer 100.
  auto inner_owned = make_box(300);
  VScrollBox* inner = inner_owned.get();
  ScrollBoxProps op;
  op.child = UiWidgetBox(std::move(inner_owned));
  VScrollBox outer(std::move(op));
  status(outer);
  outer.layout({{0, 0}, 300, 200}, meta());
  outer.prepare_render(outer.place({0, 0, 300, 200}, data()), data());
  // The outer pass laid the inner box out unbounded, at its full 300. Laying it out again at 100
  // gives it an overflow of 200 while the outer box keeps its content length of 300; in the other
  // order the outer pass would undo this.
  inner->layout({{0, 0}, 300, 100}, meta());
  inner->prepare_render(inner->place({0, 0, 300, 100}, data()), data());

  struct E {
    UiWidget* widget;
  } entries[] = {{&outer}};
  // The inner box takes 200 of the 250 and the remaining 50 bubble to the outer one, within the
  // same event.
  UiEventResult r = send(*inner, wheel(0, -250), kSbT0, UiWidgetAncestors(entries, 1));
  EXPECT_TRUE(r.consumed());
  EXPECT_EQ(inner->st.scroll.wheel.target, 200);
  EXPECT_EQ(outer.st.scroll.wheel.target, 50);
  // A horizontal delta is passed on untouched.
  r = send(*inner, wheel(5, 0), kSbT0 + 1000);
  ASSERT_FALSE(r.consumed());
  EXPECT_EQ(std::get<ui_ev::Scroll>(r.item->ev.payload).dx, 5);
  // A non-finite delta is handed back.
  r = send(*inner, wheel(0, NAN), kSbT0 + 2000);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED);
  EXPECT_EQ(inner->st.scroll.wheel.target, 200);

  // Ticks carry the inner box to the end, then stop 200 ms after it settles.
  uint64_t now = kSbT0;
  const int ticks = run_ticks(*inner, now);
  EXPECT_EQ(inner->st.scroll_pos.raw, 200);
  // Waiting 200 ms after settling takes more than twelve frames by itself, as 12 × 16 ms is 192
  // ms.
  EXPECT_GT(ticks, 12);
  EXPECT_FALSE(inner->ui_node()->own_ev_flags() & WidgetEventFlags::TICK);
}

// The end of a touch-pad scroll carries the speed. It is passed on even when it starts a fling
// here, hence the same result code for all three speeds.
TEST_F(ScrollBoxTest, FlingEndStartsInertiaAboveThreshold) {
  for (float speed : {-249.0f, -1000.0f, NAN}) {
    auto b = make_box(5000);
    frame(*b);
    UiEventResult r = send(*b, {UiEventKind::SCROLL_END, speed}, kSbT0);
    EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED);
    uint64_t now = kSbT0;
    run_ticks(*b, now);
    if (speed == -1000.0f) {
      EXPECT_NEAR(b->st.scroll_pos.raw, 1000, 1);
    } else {
      EXPECT_EQ(b->st.scroll_pos.raw, 0) << speed;
    }
  }
}

TEST_F(ScrollBoxTest, ShrinkingContentReclampsAndCausesReportInOrder) {
  std::vector<ScrollCause> got;
  ScrollBoxProps p;
  p.on_scroll = [&](ScrollCause c, VScrollBox&, UiWidgetAncestors&, UiContext&) {
    got.push_back(c);
  };
  auto b = make_box(400, std::move(p));
  frame(*b);
  // 500 is clamped to the overflow of 400 - 200 = 200.
  b->scroll_box_scroll_to(ScrollCause::Key, 500);
  EXPECT_EQ(b->st.scroll_pos.raw, 200);
  leaf(*b).natural.height = 300;
  // This frame begins with a status pass, which reports Key; its layout then shortens the overflow
  // to 100 and notes Reclamp, which waits for the next pass.
  frame(*b);
  EXPECT_EQ(b->st.scroll_pos.raw, 100);
  status(*b);
  EXPECT_EQ(got, (std::vector<ScrollCause>{ScrollCause::Key, ScrollCause::Reclamp}));

  got.clear();
  b->scroll_box_scroll_to(ScrollCause::Key, 10);
  b->scroll_box_scroll_to(ScrollCause::EnsureVisible, 20);
  b->scroll_box_scroll_to(ScrollCause::Key, 30);
  status(*b);
  // Causes are kept as bits, so Key noted twice is reported once, and the order follows the enum
  // values, not the calls. The next round shows that a report clears them: EnsureVisible does not
  // come back.
  EXPECT_EQ(got, (std::vector<ScrollCause>{ScrollCause::EnsureVisible, ScrollCause::Key}));
  got.clear();
  b->scroll_box_scroll_to(ScrollCause::Key, 40);
  b->scroll_box_scroll_to(ScrollCause::Key, 50);
  status(*b);
  EXPECT_EQ(got, (std::vector<ScrollCause>{ScrollCause::Key}));
}

TEST_F(ScrollBoxTest, StickToEndFollowsTheUserWithinThreeDevicePixels) {
  struct Case {
    float user_offset;  // of a 200 overflow; 196.4 shows as 196
    bool follows;
  } cases[] = {{200, true}, {197, true}, {196.4f, false}, {100, false}};
  for (const Case& c : cases) {
    ScrollBoxProps p;
    p.stick_to_end = true;
    auto b = make_box(400, std::move(p));
    frame(*b);
    frame(*b);  // the child clean, nothing changed
    b->scroll_box_scroll_to(ScrollCause::Key, c.user_offset);
    frame(*b);
    // Sticking is settled against the old length, before the content grows; measured afterwards,
    // every position would look far from the end.
    EXPECT_EQ(b->st.end_sticking, c.follows) << c.user_offset;
    leaf(*b).natural.height = 600;
    leaf(*b).ui_node()->mark(false);
    frame(*b);
    // A following box goes to the new overflow, 600 - 200 = 400. One that does not follow keeps
    // its raw offset, so 196.4 stays unrounded.
    EXPECT_EQ(b->st.scroll_pos.raw, c.follows ? 400 : c.user_offset) << c.user_offset;
  }
}

TEST_F(ScrollBoxTest, EnsureVisibleTopWinsAndPassesOnWhatDoesNotFit) {
  auto b = make_box(2000);
  frame(*b);
  // Fits the box: scrolled into it and handled.
  UiEventResult r = send(*b, {UiEventKind::BUBBLED, Rect{0, 300, 300, 350}}, kSbT0);
  EXPECT_EQ(r.code, UiEventResult::STOP);
  // The rect's bottom at 350 must come up to 200, the bottom of the box: a scroll of 150.
  EXPECT_EQ(b->st.scroll_pos.raw, 150);
  frame(*b);
  // Taller than the box and the window: its top goes to the box's top, the rest goes on.
  r = send(*b, {UiEventKind::BUBBLED, Rect{0, -100, 300, 500}}, kSbT0);
  ASSERT_FALSE(r.consumed());
  ASSERT_TRUE(r.item);
  // The top at -100 is brought to 0 by scrolling back 100, from 150 to 50. Aligning the bottom
  // would have gone the other way, to 450. The rect passed on is shifted by the same 100, so
  // ancestors work with where it now is.
  EXPECT_EQ(b->st.scroll_pos.raw, 50);
  EXPECT_EQ(std::get<Rect>(r.item->ev.payload), (Rect{0, 0, 300, 600}));
  // Non-finite rects change nothing.
  r = send(*b, {UiEventKind::BUBBLED, Rect{0, NAN, 300, 500}}, kSbT0);
  EXPECT_EQ(r.code, UiEventResult::NOT_CONSUMED);
  EXPECT_EQ(b->st.scroll_pos.raw, 50);
}

TEST_F(ScrollBoxTest, HomeAndEndWithoutModifiersOnly) {
  namespace mb = modifier_bits;
  struct Case {
    const char* key;
    uint32_t mods;
    bool handled;
    float offset;
  } cases[] = {{"End", 0, true, 800},           {"Home", 0, true, 0},
               {"End", mb::kShift, false, 400}, {"End", mb::kControl, false, 400},
               {"Home", mb::kAlt, false, 400},  {"PageDown", 0, false, 400}};
  for (const Case& c : cases) {
    auto b = make_box(1000);
    frame(*b);
    // Starting in the middle of the 800 overflow makes both a jump and a refusal visible. No ticks
    // run afterwards: Home and End move the offset at once.
    b->scroll_box_scroll_to(ScrollCause::Key, 400);
    UiEventResult r = send(*b, key(c.key, c.mods), kSbT0);
    EXPECT_EQ(r.consumed(), c.handled) << c.key << " " << c.mods;
    EXPECT_EQ(b->st.scroll_pos.raw, c.offset) << c.key << " " << c.mods;
  }
}

// The thumb length grows from the minimum with the visible share: 20 + (200 - 20) × 200 / 1000 =
// 56. At the last offset it starts at 200 - 56 = 144 and so ends with the track.
TEST_F(ScrollBoxTest, ThumbStaysInsideItsTrack) {
  struct Case {
    Rect track;
    float min_len, offset, content;
    Rect want;
  } cases[] = {
      {{290, 0, 300, 200}, 20, 0, 1000, {290, 0, 300, 56}},
      {{290, 0, 300, 200}, 20, 800, 1000, {290, 144, 300, 200}},
      // A minimum longer than the track: the thumb is the track.
      {{290, 0, 300, 50}, 80, 0, 500, {290, 0, 300, 50}},
      {{290, 0, 300, 50}, 80, 450, 500, {290, 0, 300, 50}},
      {{290, 0, 300, 0}, 20, 0, 500, {}},
      {{290, 10, 300, 0}, 20, 0, 500, {}},
      {{290, 0, 300, 200}, 20, 0, 100, {290, 0, 300, 200}},
  };
  for (const Case& c : cases) {
    const Rect t = scroll_thumb_rect(c.track, true, 10, c.min_len, c.offset, c.content);
    EXPECT_EQ(t, c.want) << c.track.bottom << " " << c.min_len << " " << c.offset;
    // A track without length yields an all-zero rect, not one at the track's position, so the
    // containment checks do not apply to it.
    if (c.track.height() > 0) {
      EXPECT_GE(t.top, c.track.top);
      EXPECT_LE(t.bottom, c.track.bottom);
    }
  }
}

TEST_F(ScrollBoxTest, ThumbDragMovesByTheContentRatio) {
  auto b = make_box(1000);
  frame(*b);
  // A copy, because the box's own thumb rect changes as the drag scrolls, while the ratio below
  // needs the length at the start.
  const Rect thumb = b->st.thumb_rect;
  ASSERT_GT(thumb.height(), 0);
  GestureEvent start = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kMouse,
                                        thumb.center().x, thumb.center().y);
  start.samples = {{start.x, start.y, kSbT0}};
  // On the bar's node: the event reaches the box through its forwarding child.
  struct E {
    UiWidget* widget;
  } entries[] = {{b.get()}};
  UiWidgetAncestors a(entries, 1);
  UiEventResult r =
      b->scroll_bar().handle_event(box_event_item(UiEvent::gesture(start), nullptr, kSbT0), a, ctx);
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(b->st.drag.in_drag);
  GestureEvent move = start;
  move.kind = GestureEvent::DragMove;
  move.samples = {{start.x, start.y + 10, kSbT0 + 10'000}};
  auto to_bar = [&](GestureEvent g, uint64_t t) {
    UiWidgetAncestors chain(entries, 1);
    return dispatch_to_target_and_bubble(box_event_item(UiEvent::gesture(std::move(g)), nullptr, t),
                                         chain, b->scroll_bar(), ctx);
  };
  to_bar(move, kSbT0 + 10'000);
  const float v = 200, len = thumb.height();
  // The thumb can travel v - len while the content travels 1000 - v, so each pixel of the drag is
  // worth their ratio.
  EXPECT_FLOAT_EQ(b->st.scroll_pos.raw, 10 * (1000 - v) / (v - len));
  GestureEvent end = GestureEvent::at(GestureEvent::DragEnd, 0, start.x, start.y + 1000);
  EXPECT_EQ(to_bar(end, kSbT0 + 20'000).code, UiEventResult::STOP);
  // The end position counts as a last move: 1000 px down is far beyond the track, and the offset
  // is clamped to 800.
  EXPECT_EQ(b->st.scroll_pos.raw, 800);
  EXPECT_FALSE(b->st.drag.in_drag);
  // A mouse drag on the content is not the box's without overscroll.
  GestureEvent content = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kTouch, 10, 10);
  content.samples = {{10, 10, kSbT0}};
  // The source is touch, the kind that does start a content drag once overscroll is on, so it is
  // the unset prop that turns this one down.
  EXPECT_EQ(send(*b, UiEvent::gesture(content), kSbT0).code, UiEventResult::NOT_CONSUMED);
}

TEST_F(ScrollBoxTest, TouchDragWithOverscrollStretchesAndBounces) {
  ScrollBoxProps p;
  p.overscroll = true;
  auto b = make_box(1000, std::move(p));
  frame(*b);
  GestureEvent start = GestureEvent::at(GestureEvent::DragStart, GestureEvent::kMouse, 10, 10);
  start.samples = {{10, 10, kSbT0}};
  EXPECT_EQ(send(*b, UiEvent::gesture(start), kSbT0).code, UiEventResult::NOT_CONSUMED)
      << "a content drag needs touch";
  start.source = GestureEvent::kTouch;
  EXPECT_EQ(send(*b, UiEvent::gesture(start), kSbT0).code, 4);
  GestureEvent move = start;
  move.kind = GestureEvent::DragMove;
  move.samples = {{10, 210, kSbT0 + 8'000}};
  send(*b, UiEvent::gesture(move), kSbT0 + 8'000);
  uint64_t now = kSbT0 + 8'000;
  // The finger stays down for these 480 ms, so the offset eases to the stretched value, 40 × 200 /
  // 240 = 33.33 above the start, and holds there. The way back to 0 begins with the DragEnd below.
  for (int i = 0; i < 30; ++i) broadcast_tick(*b, now += kSbFrame, ctx);
  EXPECT_NEAR(b->st.scroll_pos.raw, -33.33f, 0.05f);
  send(*b, UiEvent::gesture(GestureEvent::at(GestureEvent::DragEnd, 2, 10, 210)), now);
  run_ticks(*b, now);
  EXPECT_EQ(b->st.scroll_pos.raw, 0);
}

TEST_F(ScrollBoxTest, RenderClipsUnlessToldNot) {
  for (bool no_scissor : {false, true}) {
    ScrollBoxProps p;
    p.render_no_scissor = no_scissor;
    auto b = make_box(1000, std::move(p));
    frame(*b);
    RenderBuf& buf = Renderers::current(data());
    // Counting starts from the present end of the buffer, so operations already in it do not enter
    // the result.
    const size_t before = buf.ops.size();
    b->render(data());
    size_t clips = 0;
    for (size_t i = before; i < buf.ops.size(); ++i) clips += buf.ops[i].kind == 10;
    EXPECT_EQ(clips, no_scissor ? 0u : 1u) << no_scissor;
  }
}

}  // namespace
}  // namespace orbgui
