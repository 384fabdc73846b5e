/*
 * Exercises the per-window frame loop, event dispatch, animation helpers and widget tasks against
 * a real widget tree but a faked host. The tests build a view, push layers of logging widgets, run
 * the status pass to link them, then call redraw, repaint, tick or dispatch functions and compare
 * the recorded calls and logs. Time is a number that the test moves, so pacing is exact and
 * nothing sleeps. Status bits on the nodes carry pending work between steps, which is why a status
 * pass usually has to follow a change to the tree before a frame or a dispatch is tried.
 */
#include "orbgui/ui/ui_view/view_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/test_support/gpu_fixture.h"
#include "orbgui/test_support/ui_test_widgets.h"
#include "orbgui/ui/ui_view/view_anim.h"
#include "orbgui/ui/ui_view/view_dispatch.h"
#include "orbgui/ui/ui_view/view_root.h"
#include "orbgui/ui/ui_view/widget_tasks.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/count_of.h"

namespace orbgui {
namespace {

using test_support::TestWidget;
using S = UiNodeStatus;

using orblib::test_support::count_of;

// Frames and schedules recorded, on a clock the test moves.
struct FakeHost : ViewFrameHost {
  // In microseconds. Tests add to it by hand, so whether a frame falls inside or outside the
  // pacing interval is decided by the numbers in the test.
  uint64_t now = 1'000'000;
  int renders = 0;
  bool render_ok = true;
  // Schedules are kept in call order as text, with the delay appended for repaints and retries, so
  // one vector comparison checks kind, order and delay together.
  std::vector<std::string> calls;
  uint64_t now_us() override { return now; }
  void stamp_last_full_redraw() override {}
  void schedule_redraw(const UiNodePtr&) override { calls.push_back("redraw"); }
  void schedule_tick_frame(const UiNodePtr&) override { calls.push_back("tick"); }
  void schedule_repaint(const UiNodePtr&, uint64_t d) override {
    calls.push_back("repaint " + std::to_string(d));
  }
  void schedule_repaint_retry(const UiNodePtr&, uint64_t d) override {
    calls.push_back("retry " + std::to_string(d));
  }
  // With ticks reported as off, no test that uses this host depends on a running tick source.
  bool ticks_on() override { return false; }
  void post(AppEvent) override {}
  // Counts attempts, not successes: a render that answers false through render_ok still raises
  // renders.
  bool render(UiContextData&, gpu::Surface&) override {
    ++renders;
    return render_ok;
  }
};

// A view of 400 × 300 over a view root, with layers of test widgets and a fake window.
struct ViewFixture {
  ViewFixture() : view(UiContext::create(), make_widget<ViewRoot>()) {
    view.ctx.lock()->set_view_size(400, 300, 1.0f / 1.1f);
    // The window only points at the fixture's surface. Setting this to null is how a test makes a
    // window without one.
    view.window.surface = &surface;
    view.window.frame_interval_us = 16'000;
    link();
  }
  ViewRoot& root() { return *view_root_of(view); }
  // The typed pointer is taken before the box is moved into the layer, since the box is empty for
  // the caller afterwards. The returned reference is good only as long as the layer keeps the
  // widget. The current input_focus goes along so that the layer can hand it back on removal.
  TestWidget& push(const std::string& name) {
    auto w = make_widget<TestWidget>(name, &log);
    TestWidget* t = w.as_any_mut().downcast<TestWidget>();
    root().push_layer(std::move(w), view.input_focus, view.ctx);
    link();
    return *t;
  }
  // Runs the status pass over the whole tree. Newly added widgets are mounted by it, so tests call
  // it again after changing children or interest flags.
  void link() { StatusManager::update(0, true, view.root, view.ctx); }
  void frame() { view.run_frame_passes(false); }

  // Declared ahead of view because the widgets write through a pointer to it. Members are
  // destroyed in reverse order, so the log and the surface outlive the tree that refers to them.
  std::vector<std::string> log;
  gpu::OffscreenSurface surface;
  UiView view;
  FakeHost host;
};

// An overlay row of 100 × 30.
class FixedRow final : public UiWidgetBase<FixedRow> {
 public:
  // Ignores the space offered and answers a fixed size, so the distances between placed rows
  // depend on the overlay layer alone.
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta&) override {
    return {info.pos, {100, 30}};
  }
  void debug_fmt(std::string& out) const { out += "FixedRow"; }
  WidgetNode node;
};

class ViewRuntimeTest : public test_support::AppLoopTest {};

TEST_F(ViewRuntimeTest, ScrollByClampsAndHandsBackTheRest) {
  ViewFixture f;
  UiContextMeta& meta = f.view.ctx.data_unlocked().meta;
  meta.safe_area = {0, 0, 400, 200};  // at most 100 of scrolling
  // The cases share one root, so their order matters: 30 moves to 30, then -50 stops at 0 after
  // using 30 and hands back -20, then 150 stops at 100 and hands back 50. At the limit, 10 comes
  // back whole. NaN and infinity are handed back without touching the offset.
  struct Case {
    float dy, leftover, offset;
  } cases[] = {{-5, -5, 0},
               {30, 0, 30},
               {-50, -20, 0},
               {150, 50, 100},
               {10, 10, 100},
               {NAN, NAN, 100},
               {INFINITY, INFINITY, 100}};
  for (const Case& c : cases) {
    const float left = f.root().scroll_by(c.dy, meta);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.leftover)) {
      EXPECT_TRUE(std::isnan(left));
    } else {
      EXPECT_EQ(left, c.leftover) << c.dy;
    }
    EXPECT_EQ(f.root().scroll_y(), c.offset) << c.dy;
  }
}

TEST_F(ViewRuntimeTest, ScrollBubbledToTheRootMovesTheStack) {
  ViewFixture f;
  TestWidget& page = f.push("page");
  // Without interest in pointer events the page would not count as a receiver of the scroll; the
  // link() after it passes the flag on through the tree.
  page.n().add_ev_flags(WidgetEventFlags::POINTER);
  f.link();
  f.view.ctx.data_unlocked().meta.safe_area = {0, 0, 400, 200};
  std::vector<UiWidget*> chain;
  ASSERT_TRUE(chain_to_node(f.view.root, page.n(), chain));
  // The ancestor list is built by hand with a single entry, chain[0], which is the root, so what
  // the page leaves is offered to the root next.
  struct E {
    UiWidget* widget;
  } entries[] = {{chain[0]}};
  UiWidgetAncestors a(entries, 1);
  // A dy of -130 asks for 130 of travel. The insets allow 100, so the root's offset becomes 100
  // and the event goes on with the remaining -30, its sign kept.
  UiEventResult r = dispatch_to_target_and_bubble(
      box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, -130}}, nullptr, 1), a, page,
      f.view.ctx);
  EXPECT_EQ(f.root().scroll_y(), 100);
  ASSERT_TRUE(r.item);
  EXPECT_EQ(std::get<ui_ev::Scroll>(r.item->ev.payload).dy, -30) << "the rest goes on";
}

TEST_F(ViewRuntimeTest, RemovingAPushedLayerHandsTheFocusBack) {
  ViewFixture f;
  TestWidget& page = f.push("page");
  TestWidget& field = page.add("field");
  // The field was added after push() had run its status pass, so the page is marked to have the
  // new child linked by the next one.
  page.n().mark(true);
  f.link();
  // Has to be set before the dialog is pushed: push() hands the current focus to the layer, which
  // keeps it as focused_before_push.
  f.view.input_focus = field.n().self();
  TestWidget& dialog = f.push("dialog");
  EXPECT_EQ(dialog.mounted, 1);
  EXPECT_EQ(f.root().layers().back().focused_before_push, field.n().self());
  // Writes the bit directly to put the focus inside the dialog, the situation in which its removal
  // must give the focus back.
  dialog.n().lock()->own_status = S::FOCUSED;
  UiNodePtr dn = dialog.n().self();  // the widget goes with its layer
  ASSERT_TRUE(f.root().remove_layer(dn.get()));
  EXPECT_EQ(f.root().layers().size(), 1u);
  // The focus is not moved on the spot. Removal leaves a request bit on the field's node, for a
  // later status pass to act on.
  EXPECT_TRUE(field.n().own_status() & S::FOCUS_TOGGLE) << "the field asked for the focus";
  // Holding dn keeps the node alive, so its address is still valid here; the second removal finds
  // no such layer and answers false.
  EXPECT_FALSE(f.root().remove_layer(dn.get()));
}

TEST_F(ViewRuntimeTest, NewerOverlayIsRowZeroAndRowsArePlacedTwentyApart) {
  ViewFixture f;
  auto a = make_widget<FixedRow>();
  auto b = make_widget<FixedRow>();
  // The nodes are fetched now because both boxes are moved away below, and the test later needs
  // them to tell the rows apart and to remove one.
  UiNodePtr an = a.ui_node(), bn = b.ui_node();
  f.root().add_overlay(std::move(a));
  f.root().add_overlay(std::move(b));
  EXPECT_EQ(f.root().top_layer().rows()[0].ui_node(), bn);
  f.link();
  f.frame();
  const auto& rr = f.root().top_layer().row_rects;
  // An ASSERT, since the lines below index both rectangles.
  ASSERT_EQ(rr.size(), 2u);
  EXPECT_LT(rr[0].reactive.top, rr[1].reactive.top) << "row 0 is highest on the screen";
  EXPECT_FLOAT_EQ(rr[1].reactive.top - rr[0].reactive.bottom, TopLayer::kPlacedGap);
  // Near the bottom, inside the view.
  const float view_h = f.view.ctx.lock()->meta.view_scale.height;
  // Both bounds together pin the stack to the lower half: the highest row starts below the middle
  // and the lowest one ends inside the view.
  EXPECT_GT(rr[0].reactive.top, view_h / 2);
  EXPECT_LE(rr[1].reactive.bottom, view_h);
  EXPECT_TRUE(f.root().remove_overlay(an.get()));
  EXPECT_EQ(f.root().top_layer().rows().size(), 1u);
}

TEST_F(ViewRuntimeTest, TwoRedrawsWithinTwoThirdsOfAnIntervalRenderOnce) {
  ViewFixture f;
  f.push("page");
  redraw_view(f.view, f.host);
  EXPECT_EQ(f.host.renders, 1);
  // Two thirds of 16,000 is about 10,667 µs, so a redraw after 5,000 is too early. It is scheduled
  // again instead of drawn, and the single "redraw" in calls also shows that the first one
  // scheduled nothing.
  f.host.now += 5000;  // less than 2/3 of 16 ms
  redraw_view(f.view, f.host);
  EXPECT_EQ(f.host.renders, 1);
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"redraw"}));
}

// The page re-marks itself on every status change and its child unlinks itself on every
// mount, so each status pass leaves work: the redraw's limits end the loop.
TEST_F(ViewRuntimeTest, SelfMarkingWidgetIsBoundedAndTheFrameStillRenders) {
  ViewFixture f;
  TestWidget& page = f.push("page");
  TestWidget& kid = page.add("kid");
  // Marks itself from inside the pass that is clearing marks, so there is work left whenever the
  // pass ends.
  page.on_status = [](TestWidget& self, UiWidgetAncestors&) {
    self.n().mark(false);
    self.n().mark_need_update();
  };
  // Detaching and marking the page makes the next pass link the child again, which mounts it again
  // and repeats the cycle.
  kid.on_mount = [&page](TestWidget& self) {
    self.n().detach();
    page.n().mark(true);
  };
  page.n().mark_need_update();
  page.n().mark(true);
  // The limit is a setting of the view and appears in the expected message, so the value here and
  // the text below must change together.
  f.view.ctx.lock()->meta.layout_try_limit = 40;
  f.host.now += 100'000;
  std::string out;
  {
    // The limits show themselves only as log lines, so stdout is captured. Counting exactly one of
    // each also checks that a limit is not reported once per loop turn.
    orblib::test_support::StdoutCapture cap;
    redraw_view(f.view, f.host);
    out = cap.take();
  }
  EXPECT_EQ(count_of(out, "pre_render block update because reach try limit"), 1u) << out;
  EXPECT_EQ(count_of(out, "pre_render block state change because reach try limit"), 1u);
  EXPECT_EQ(count_of(out, "Ui layout try times reach limit 40: 40"), 1u);
  EXPECT_EQ(count_of(out, "pre_render cycle exceed limit, changed: true"), 1u);
  EXPECT_EQ(f.host.renders, 1) << "the frame is still rendered";
}

// The two reasons not to draw are tried one at a time, occluded with a surface and visible without
// one, so each must be enough by itself.
TEST_F(ViewRuntimeTest, HiddenOrSurfacelessWindowsRunStatusPassesOnly) {
  for (int hidden = 0; hidden < 2; ++hidden) {
    ViewFixture f;
    TestWidget& page = f.push("page");
    if (hidden) {
      f.view.window.occluded = true;
    } else {
      f.view.window.surface = nullptr;
    }
    page.n().mark_need_update();
    redraw_view(f.view, f.host);
    EXPECT_EQ(f.host.renders, 0);
    // The cleared bit proves that the status pass still ran, so widgets in an undrawn window keep
    // their state up to date.
    EXPECT_EQ(page.n().status() & S::NEED_UPDATE, 0);
  }
}

TEST_F(ViewRuntimeTest, RenderFailuresRetryThreeTimesWithOneWarn) {
  ViewFixture f;
  f.push("page");
  f.host.render_ok = false;
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // Four failures in a row: the first three schedule retries after 1, 2 and 3 intervals of
    // 16,000 µs, the fourth schedules nothing. The warning is printed once for the whole series.
    for (int i = 0; i < 4; ++i) {
      // Moves well past the interval, so that pacing cannot turn an attempt into a delayed repaint
      // and the failure path is reached on every turn.
      f.host.now += 100'000;
      paced_render(f.view, f.host);
    }
    out = cap.take();
  }
  EXPECT_EQ(count_of(out, "render_to_gpu failed"), 1u) << out;
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"retry 16000", "retry 32000", "retry 48000"}));
}

TEST_F(ViewRuntimeTest, ARepaintRendersPacedOrBecomesARedrawOrATickFrame) {
  // After a frame at t = 1 s with an interval of 16 ms.
  struct Case {
    const char* name;
    uint64_t after_us;
    uint16_t mark;  // status bits on the page
    std::vector<std::string> calls;
    int renders;
  } cases[] = {
      {"within the interval: deferred to its end", 5'000, 0, {"repaint 11000"}, 0},
      {"after it: drawn at once", 20'000, 0, {}, 1},
      {"layout pending soon after a frame: a redraw", 20'000, S::CHANGED, {"redraw"}, 0},
      {"layout pending long after: drawn as it was", 40'000, S::CHANGED, {}, 1},
      {"a render pending: a tick frame", 20'000, S::NEED_RENDER, {"tick"}, 0},
  };
  for (const Case& c : cases) {
    ViewFixture f;
    TestWidget& page = f.push("page");
    f.link();
    // Runs the passes so that the tree is laid out and has no pending marks; otherwise the first
    // two cases would look like pending layout.
    f.frame();
    // Set by hand because frame() is not given the host and so cannot know its clock. It is the
    // reference from which after_us is measured.
    f.view.last_frame_us = f.host.now;
    f.host.now += c.after_us;
    if (c.mark == S::CHANGED) page.n().mark(false);
    if (c.mark == S::NEED_RENDER) page.n().lock()->own_status = S::NEED_RENDER;
    // Assigning own_status tells no ancestor about it, so the root's subtree bit, which sums up
    // what lies below, is set as well.
    if (c.mark == S::NEED_RENDER) f.view.root_node()->lock()->subtree_status = S::NEED_RENDER;
    f.host.calls.clear();
    repaint_view(f.view, nullptr, f.host);
    EXPECT_EQ(f.host.calls, c.calls) << c.name;
    EXPECT_EQ(f.host.renders, c.renders) << c.name;
  }
}

// A tick frame may skip the passes only if nothing is pending. On the clean tree it renders and
// the log stays empty; after mark() it renders nothing and asks for a redraw, which does run the
// passes.
TEST_F(ViewRuntimeTest, TickFrameRendersWithoutPassesOnlyOnACleanTree) {
  ViewFixture f;
  TestWidget& page = f.push("page");
  redraw_view(f.view, f.host);
  ASSERT_EQ(f.host.renders, 1);
  f.host.now += 100'000;
  // Emptied after the first redraw, so that an entry found later can only come from the tick
  // frame.
  f.log.clear();
  tick_frame(f.view, f.host);
  EXPECT_EQ(f.host.renders, 2);
  EXPECT_TRUE(f.log.empty()) << "no update pass";
  page.n().mark(false);
  f.host.now += 100'000;
  tick_frame(f.view, f.host);
  EXPECT_EQ(f.host.renders, 2);
  EXPECT_EQ(f.host.calls.back(), "redraw");
}

// A quiet lower layer is drawn from the snapshot and skipped by the passes until a scroll.
TEST_F(ViewRuntimeTest, QuietLowerLayerIsDrawnFromTheSnapshot) {
  const auto& g = test_support::headless_gpu();
  auto ctx = UiContext::create_with_gpu(
      {g.device, g.queue, gpu::TextureFormat::Rgba8Unorm, 400, 300, 1.0f / 1.1f, 1});
  ASSERT_TRUE(ctx.has_value());
  std::vector<std::string> log;
  UiView view(std::move(*ctx), make_widget<ViewRoot>());
  gpu::OffscreenSurface surface;
  gpu::SurfaceConfiguration sc;
  sc.format = gpu::TextureFormat::Rgba8Unorm;
  sc.width = 400;
  sc.height = 300;
  sc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopyDst;
  surface.configure(g.device, sc);
  view.window.surface = &surface;
  view.window.frame_interval_us = 16'000;
  struct GpuHost : FakeHost {
    // Counts like the fake but calls the base host's render, so that real GPU work is done;
    // FakeHost's own version would only return render_ok.
    bool render(UiContextData& c, gpu::Surface& s) override {
      ++renders;
      return ViewFrameHost::render(c, s);
    }
  } host;
  ViewRoot& root = *view_root_of(view);
  root.push_layer(make_widget<TestWidget>("low", &log), nullptr, view.ctx);
  root.push_layer(make_widget<TestWidget>("high", &log), nullptr, view.ctx);
  // One forced frame: the clock moves past pacing, the root is marked so that there is something
  // to redraw, and the poll waits for the GPU to finish before the next frame is built.
  auto frame = [&] {
    host.now += 100'000;
    view.root_node()->mark(false);
    redraw_view(view, host);
    g.device->poll(gpu::PollMode::Wait);
  };
  // Freezing takes more than one quiet frame, so frames are run until it happens, with a cap of
  // six so that a failure ends in the assertion and not in an endless loop.
  for (int i = 0; i < 6 && !root.snapshot_frozen(); ++i) frame();
  ASSERT_TRUE(root.snapshot_frozen()) << "layers: " << root.snapshot_layers();
  EXPECT_EQ(root.snapshoted_layers(), 1u);
  // Cleared only once the snapshot is frozen, as both layers were updated in the frames leading up
  // to it.
  log.clear();
  frame();
  EXPECT_TRUE(root.snapshot_used());
  EXPECT_EQ(std::count(log.begin(), log.end(), "low:update"), 0) << "skipped while frozen";
  EXPECT_GT(std::count(log.begin(), log.end(), "high:update"), 0);
  root.scroll_by(10, view.ctx.data_unlocked().meta);
  // Cutting the bottom 100 off the 300 high view gives the stack room to scroll, so the next
  // scroll_by of 10 really moves it.
  view.ctx.data_unlocked().meta.safe_area = {0, 0, 400, 200};
  root.scroll_by(10, view.ctx.data_unlocked().meta);
  log.clear();
  frame();
  EXPECT_GT(std::count(log.begin(), log.end(), "low:update"), 0) << "a scroll wakes every layer";
}

// ---- dispatch ----

struct DispatchFixture : ViewFixture {
  // Builds one page with two children, and gives all three the same handler. The references are
  // initialised in declaration order, so page must stay ahead of a and b, which are added to it.
  DispatchFixture() : page(push("page")), a(page.add("a")), b(page.add("b")) {
    page.n().mark(true);
    link();
    for (TestWidget* w : {&page, &a, &b}) {
      // Logs the name and the numeric event kind, then returns the code set for that name in
      // answer, or 0. Codes 1 to 4 keep the item and return null; any other code hands the item
      // back so that it can travel on.
      w->on_event = [this, w](TestWidget&, UiEventItemBox item, UiWidgetAncestors&) {
        got.push_back(w->name + ":" + std::to_string(item->ev.kind));
        return UiEventResult{answer.count(w->name) ? answer[w->name] : uint8_t{0},
                             answer.count(w->name) && answer[w->name] >= 1 && answer[w->name] <= 4
                                 ? nullptr
                                 : std::move(item)};
      };
    }
  }
  TestWidget& page;
  TestWidget& a;
  TestWidget& b;
  std::vector<std::string> got;
  // Looked up when an event arrives, so a test can change a widget's answer between two
  // dispatches.
  std::map<std::string, uint8_t> answer;
};

// Delivery follows interest flags, not position: the page lacks the flag and is passed over
// although both receivers are below it. A STOP from a does not keep the event from b, because a
// broadcast is not a bubble.
TEST_F(ViewRuntimeTest, BroadcastReachesEveryInterestedNodeOnly) {
  DispatchFixture f;
  dispatch_event_to_tree(f.view, UiEvent::view_resized(1), 1);
  EXPECT_TRUE(f.got.empty()) << "nobody wants it";
  f.a.n().add_ev_flags(WidgetEventFlags::VIEW);
  f.b.n().add_ev_flags(WidgetEventFlags::VIEW);
  f.answer["a"] = UiEventResult::STOP;
  dispatch_event_to_tree(f.view, UiEvent::view_resized(1), 1);
  EXPECT_EQ(f.got, (std::vector<std::string>{"a:21", "b:21"}));
}

// Page and a both want focus events, so only the kind decides: text (17) ends at the focused node
// even though a handed it back, while a key (14) continues to the page.
TEST_F(ViewRuntimeTest, OnlyBubblingKindsReachTheAncestors) {
  DispatchFixture f;
  f.a.n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  f.page.n().add_ev_flags(WidgetEventFlags::KEY_FOCUS);
  f.link();
  f.view.input_focus = f.a.n().self();
  dispatch_to_focus_path(f.view, box_event_item(UiEvent::text("x"), nullptr, 1));
  EXPECT_EQ(f.got, (std::vector<std::string>{"a:17"}));
  f.got.clear();
  dispatch_to_focus_path(f.view, box_event_item(UiEvent::key(), nullptr, 1));
  EXPECT_EQ(f.got, (std::vector<std::string>{"a:14", "page:14"}));
}

// input_focus is left empty, so there is no path to follow and the node carrying FALLBACK_KEY is
// looked up instead.
TEST_F(ViewRuntimeTest, KeyWithoutFocusGoesToTheFallbackReceiver) {
  DispatchFixture f;
  f.b.n().add_ev_flags(WidgetEventFlags::FALLBACK_KEY | WidgetEventFlags::KEY_FOCUS);
  dispatch_to_focus_path(f.view, box_event_item(UiEvent::key(), nullptr, 1));
  EXPECT_EQ(f.got, (std::vector<std::string>{"b:14"}));
}

// The node was never linked under this root. Its POINTER interest makes no difference: without a
// path from the root the dispatch answers false and calls no handler.
TEST_F(ViewRuntimeTest, NodeThatLeftTheTreeGetsNothing) {
  DispatchFixture f;
  UiNodePtr gone = UiNode::new_node();
  gone->add_ev_flags(WidgetEventFlags::POINTER);
  EXPECT_FALSE(dispatch_to_node_path(f.view, *gone,
                                     box_event_item(UiEvent::pointer_move(1, 1), nullptr, 1)));
  EXPECT_TRUE(f.got.empty());
}

TEST_F(ViewRuntimeTest, HoverMovesFromChildToSiblingWithoutTouchingTheParent) {
  DispatchFixture f;
  for (TestWidget* w : {&f.page, &f.a, &f.b}) w->n().add_ev_flags(WidgetEventFlags::HOVER);
  f.link();
  set_hovered(f.view, f.a.n().self(), 1);
  // Drops the events of entering a and the page, so that only the move to the sibling is compared.
  // The page contains both children and stays hovered, hence its absence from the next list.
  f.got.clear();
  set_hovered(f.view, f.b.n().self(), 2);
  EXPECT_EQ(f.got, (std::vector<std::string>{"a:11", "b:11"}));
  f.got.clear();
  set_hovered(f.view, nullptr, 3);  // the pointer left the window
  // Deepest first; b's leave bubbles to the page, whose own leave goes to it alone.
  EXPECT_EQ(f.got, (std::vector<std::string>{"b:11", "page:11", "page:11"}));
  EXPECT_FALSE(f.view.hovered);
}

// A widget filling its box, answering scrolls with `code`.
class Slab final : public UiWidgetBase<Slab> {
 public:
  Slab(std::string name, std::vector<std::string>* log, uint8_t code)
      : name(std::move(name)), log(log), code(code) {}
  UiWidgetChildren& children() override { return kids; }
  UnitLayoutRes layout_impl(const UiLayoutInfo& info, UiContextMeta& meta) override {
    // Children receive the same box as the slab itself, so siblings overlap completely and a point
    // inside hits both.
    for (auto& k : kids.items) k.layout(info, meta);
    return {info.pos, {info.width, info.height}};
  }
  UiWidgetRect place_impl(const Rect& rect, UiContextData& ctx) override {
    for (auto& k : kids.items) k.place(rect, ctx);
    return UiWidgetRect::both(rect);
  }
  void prepare_render_impl(const UiWidgetRect& rect, UiContextData& ctx) override {
    // The slab registers before its children and they follow in list order. Hit testing depends on
    // this order: the child added last lies on top and is asked first.
    register_node_rect(rect, ctx);
    for (auto& k : kids.items) k.prepare_render(rect, ctx);
  }
  UiEventResult handle_event(UiEventItemBox item, UiWidgetAncestors&, UiContext&) override {
    log->push_back(name);
    // Same contract as the other test handlers: codes 1 to 4 keep the item, the rest give it back
    // to be passed on.
    if (code >= 1 && code <= 4) return {code, nullptr};
    return {code, std::move(item)};
  }
  void debug_fmt(std::string& out) const { out += "Slab"; }
  WidgetNode node;
  std::string name;
  std::vector<std::string>* log;
  uint8_t code;
  ChildList kids;
};

TEST_F(ViewRuntimeTest, PassThroughAtAPointReachesTheWidgetBelow) {
  // Passing through and not consuming differ. PASS_THROUGH continues to the widget beneath at the
  // same point, while NOT_CONSUMED goes up to the parent and leaves the sibling beneath untouched.
  // The dispatch answers true in all three cases.
  struct Case {
    uint8_t over;
    std::vector<std::string> got;
  } cases[] = {{UiEventResult::PASS_THROUGH, {"over", "under"}},
               {UiEventResult::STOP, {"over"}},
               {UiEventResult::NOT_CONSUMED, {"over"}}};  // bubbles to a parent that wants none
  for (const Case& c : cases) {
    ViewFixture f;
    std::vector<std::string> got;
    auto page = make_widget<Slab>("page", &got, 0);
    // The typed pointer is taken while the box is still owned here, so that the children can be
    // added before the page is moved into its layer.
    Slab* p = page.as_any_mut().downcast<Slab>();
    p->kids.items.push_back(make_widget<Slab>("under", &got, UiEventResult::PASS_THROUGH));
    p->kids.items.push_back(make_widget<Slab>("over", &got, c.over));
    // Only the two children want pointer events. The page does not, so its name must not appear in
    // the log when an event bubbles to it.
    for (auto& k : p->kids.items) k.ui_node()->add_ev_flags(WidgetEventFlags::POINTER);
    f.root().push_layer(std::move(page), nullptr, f.view.ctx);
    f.link();
    f.frame();
    f.view.cursor_x = 50;
    f.view.cursor_y = 50;
    EXPECT_TRUE(dispatch_at_point(
        f.view, box_event_item({UiEventKind::SCROLL, ui_ev::Scroll{0, 1}}, nullptr, 1)));
    EXPECT_EQ(got, c.got) << int(c.over);
  }
}

// ---- ticks ----

TEST_F(ViewRuntimeTest, AnimDurationTable) {
  // With animations on, the frame time is held against the display interval: 19.2 ms is 1.2 times
  // 16 ms and still allowed, 19.3 is too slow and gives 0. An interval of 0 leaves nothing to
  // compare with, so even 100 ms passes. The shorter duration is two thirds of the full one,
  // 250,000 × 2 / 3 cut to 166,666, or nullopt where there is no animation.
  struct Case {
    uint8_t enabled;
    uint64_t interval;
    double frame_ms;
    uint64_t full;
    std::optional<uint64_t> shorter;
  } cases[] = {{0, 0, 1, 0, std::nullopt},
               {1, 0, 100, 250'000, 166'666},
               {1, 16'000, 19.2, 250'000, 166'666},
               {1, 16'000, 19.3, 0, std::nullopt}};
  for (const Case& c : cases) {
    UiContextMeta meta;
    meta.animations_enabled = c.enabled;
    meta.display_frame_interval_us = c.interval;
    // Filling the whole history with one value makes the result independent of how the samples are
    // combined.
    meta.frame_times_ms.fill(c.frame_ms);
    EXPECT_EQ(anim_duration(meta), c.full) << c.frame_ms;
    EXPECT_EQ(anim_duration_for(meta, true), c.shorter) << c.frame_ms;
  }
}

TEST_F(ViewRuntimeTest, HideWithoutTransitionRemovesAtOnce) {
  // Static so that the lambda can reach it without a capture. It keeps its value if the test runs
  // again in the same process, hence the reset on the next line.
  static int removals = 0;
  removals = 0;
  auto count = [](UiNode&) { ++removals; };
  UiContextMeta meta;
  UiNodePtr n = UiNode::new_node();
  LayerAnimation anim;
  meta.animations_enabled = 0;
  animate_layer_visibility(*n, &anim, true, meta, 5, count);
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(anim.controller.running());
  // The same call now starts a transition, so the removal count stays at 1. The controller begins
  // at 1, fully shown, with the shorter of the two durations.
  meta.animations_enabled = 1;
  animate_layer_visibility(*n, &anim, true, meta, 5, count);
  EXPECT_EQ(removals, 1) << "a transition plays instead";
  EXPECT_TRUE(anim.controller.running());
  EXPECT_EQ(anim.controller.duration_us, 166'666u);
  EXPECT_FLOAT_EQ(anim.controller.value, 1.0f);
}

// Turning round in the middle of a run keeps the current value, 0.4 here, so there is no jump;
// only the direction flag changes. Starting also gives the node TICK interest.
TEST_F(ViewRuntimeTest, PlayForwardWhileRunningKeepsTheValue) {
  UiNodePtr n = UiNode::new_node();
  AnimationController c;
  play_forward(c, 10, *n);
  EXPECT_TRUE(n->own_ev_flags() & WidgetEventFlags::TICK);
  c.value = 0.4f;
  play_reverse(c, 20, *n);
  EXPECT_FLOAT_EQ(c.value, 0.4f);
  EXPECT_TRUE(c.flags & AnimationController::REVERSE);
}

TEST_F(ViewRuntimeTest, VertexRewrites) {
  UiContext ctx = UiContext::create();
  UiNodePtr n = UiNode::new_node();
  // Pending status bits make a rewrite answer Skipped, so a new node's bits are cleared before the
  // first try.
  n->lock()->own_status = 0;
  RenderRecord rec;
  {
    auto g = ctx.lock();
    g->new_frame_token();
    g->render.vertexs.assign(6, UiVertex{});
    // Ties the range from 2 up to but not including 4 to the current frame token. Four positions
    // are offered below, but only vertices 2 and 3 may change.
    rec = {g->frame_token, 2, 4};
  }
  const Offset pos[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  EXPECT_EQ(rewrite_colored_quad(*n, rec, pos, 7, ctx), VertexRewrite::Written);
  {
    auto g = ctx.lock();
    EXPECT_EQ(g->render.vertexs[2].x, 1);
    EXPECT_EQ(g->render.vertexs[3].x, 2);
    EXPECT_EQ(g->render.vertexs[4].x, 0) << "only the range is written";
  }
  n->lock()->own_status = S::CHANGED;
  EXPECT_EQ(rewrite_colored_quad(*n, rec, pos, 7, ctx), VertexRewrite::Skipped);
  n->lock()->own_status = 0;
  // A new token makes the record stale: its indices belong to an earlier frame's vertices, so
  // nothing is written and a tick is requested.
  ctx.lock()->new_frame_token();
  EXPECT_EQ(rewrite_colored_quad(*n, rec, pos, 7, ctx), VertexRewrite::TickRequested);
}

// ---- tasks ----

TEST_F(ViewRuntimeTest, NotifyCellCallsOnChangeOnly) {
  UiNotifyCell cell;
  std::vector<int> seen;
  cell.set_callback([&](uint8_t v) { seen.push_back(v); });
  // Three sets, two calls: the repeated 1 equals the stored value and is swallowed.
  cell.set(1);
  cell.set(1);
  cell.set(0);
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));
}

// Posts captured instead of sent, for the task channels.
struct CapturedPosts {
  CapturedPosts() : saved(ui_error_hooks()) {
    ui_error_hooks().post = [this](AppEvent ev) { posted.push_back(std::move(ev)); };
  }
  ~CapturedPosts() { ui_error_hooks() = saved; }
  UiErrorHooks saved;
  std::vector<AppEvent> posted;
};

TEST_F(ViewRuntimeTest, CallsWhoseWidgetOrWindowIsGoneAnswerNothing) {
  CapturedPosts cap;
  UiNodePtr n = UiNode::new_node();
  auto found = with_widget<TestWidget>(*n, [](TestWidget&, UiWidgetAncestors&, UiContext&) {});
  auto value = ui_call_with_context<int>(*n, [](UiContextData&) -> UiCallResult<int> { return 1; });
  ASSERT_EQ(cap.posted.size(), 2u);
  // Nothing has run up to here; the test plays the UI thread. A null argument means that the
  // target is gone, and the call must still answer, or the waits below would never end.
  cap.posted[0].get_if<app_ev::RunWithWidget>()->fn(nullptr);
  cap.posted[1].get_if<app_ev::RunWithUiContext>()->fn(nullptr);
  EXPECT_EQ(found.wait(), false);
  EXPECT_EQ(value.wait(), std::nullopt);
}

TEST_F(ViewRuntimeTest, TaskStartsOnceAndRestartCancelsTheRunningOne) {
  WidgetTaskOnce once;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  // Holds the task in the running state until release is set, so the second spawn surely meets a
  // task that has started and not finished. Storing 2 is how the task itself reports that it is
  // done.
  auto task = [&](std::shared_ptr<std::atomic<uint8_t>> st) {
    ++started;
    while (!release.load()) std::this_thread::yield();
    st->store(2);
  };
  int placeholders = 0;
  auto ph = [&] { ++placeholders; };
  // Three answers, one per state: nullopt when this call starts the task, false while it runs,
  // true once its state is 2. Only the starting call shows the placeholder.
  EXPECT_EQ(spawn_widget_task_once(once, ph, task), std::nullopt);
  EXPECT_EQ(spawn_widget_task_once(once, ph, task), std::optional<bool>(false));
  release = true;
  while (once.state->load() != 2) std::this_thread::yield();
  EXPECT_EQ(spawn_widget_task_once(once, ph, task), std::optional<bool>(true));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(placeholders, 1);

  WidgetTaskCancel slot;
  std::shared_ptr<std::atomic<bool>> first;
  // The tasks refer to this local, so the test waits for both to count before it leaves. Neither
  // looks at its flag, which shows that cancelling is a signal to the task and does not stop it.
  std::atomic<int> runs{0};
  restart_widget_task(slot, [&](std::shared_ptr<std::atomic<bool>>) { ++runs; });
  // Kept in its own pointer because the next restart puts a new flag into the slot.
  first = slot.cancelled;
  restart_widget_task(slot, [&](std::shared_ptr<std::atomic<bool>>) { ++runs; });
  EXPECT_TRUE(first->load()) << "the previous run is cancelled";
  EXPECT_FALSE(slot.cancelled->load());
  while (runs.load() != 2) std::this_thread::yield();
}

TEST_F(ViewRuntimeTest, ErrorAnswerLogsAndShowsAnOverlayForFiveSeconds) {
  std::vector<AppEvent> posted;
  std::vector<std::pair<uint64_t, std::function<void()>>> timers;
  UiErrorHooks saved = ui_error_hooks();
  ui_error_hooks().post = [&](AppEvent ev) { posted.push_back(std::move(ev)); };
  // Records the delay and the callback instead of waiting, so that the test can fire the timer
  // itself.
  ui_error_hooks().after = [&](uint64_t ms, std::function<void()> fn) {
    timers.emplace_back(ms, std::move(fn));
  };
  UiNodePtr n = UiNode::new_node();
  auto rx = ui_call_with_context<int>(*n, [](UiContextData&) -> UiCallResult<int> {
    // The braces check that the message is never used as a format string: they must come out
    // unchanged in the log.
    return std::unexpected(std::string("disk {} full"));
  });
  ASSERT_EQ(posted.size(), 1u);
  UiContext ctx = UiContext::create();
  std::string out;
  {
    orblib::test_support::StdoutCapture cap;
    // Running the posted call on a live context logs the error, posts the overlay and sets one
    // timer. Firing that timer posts the removal, so the list of posts grows from 1 to 2 to 3.
    posted[0].get_if<app_ev::RunWithUiContext>()->fn(&ctx.data_unlocked());
    out = cap.take();
  }
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("disk {} full"), std::string::npos) << "logged as data: " << out;
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].kind(), AppEventKind::AddOverlay);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, kErrorOverlayMs);
  timers[0].second();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2].kind(), AppEventKind::RemoveOverlay);
  posted.clear();
  ui_error_hooks() = saved;
}

}  // namespace
}  // namespace orbgui
