#include "orbgui/app/event_loop_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/timer_service.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbgui {
namespace {

using namespace test_support;

// Handles events directly, as the drain does, on the main thread, with the app core's handler
// alone: a view made by an earlier test leaves the view tree's hook installed for the process.
struct HandlerTest : AppLoopTest {
  ViewEventHook saved_hook = view_event_hook();
  HandlerTest() { set_view_event_hook(nullptr); }
  ~HandlerTest() override { set_view_event_hook(saved_hook); }
  AppCtxRef ctx = make_test_ctx();
  MainLoop loop;
  ActiveEventLoop active{loop};
  void handle(AppEvent ev) { handle_app_event(ctx, active, std::move(ev)); }
  StandInWindow add_window(WindowId id, UiNodePtr root) {
    StandInWindow w = stand_in_window(id, false, std::move(root));
    ctx->insert_window(w.window);
    return w;
  }
};

TEST_F(HandlerTest, ExitSetsTheFlagAndClosuresGetTheContextAndTheWindowOrNone) {
  handle(app_ev::RunWithApp{[&](ActiveEventLoop& l, const AppCtxRef& c) {
    EXPECT_EQ(c.get(), ctx.get());
    EXPECT_FALSE(l.exiting());
  }});
  UiNodePtr root = stand_in_node();
  StandInWindow w = add_window(5, root);
  AppWindow* seen = nullptr;
  handle(app_ev::RunWithWindow{root, [&](const AppCtxRef&, AppWindow* win) { seen = win; }});
  EXPECT_EQ(seen, w.window.get());
  bool called = false;
  handle(app_ev::RunWithWindow{stand_in_node(), [&](const AppCtxRef&, AppWindow* win) {
                                 called = true;
                                 seen = win;
                               }});
  EXPECT_TRUE(called);
  EXPECT_EQ(seen, nullptr);  // no window has that root: called with none
  handle(app_ev::Exit{});
  EXPECT_TRUE(loop.exit_requested());
}

TEST(StatusUpdateDue, OneMsAheadOrEightRightAfterTheLastStatusUpdate) {
  const struct {
    uint64_t now, last, due;
  } cases[] = {
      {100'000, 0, 101'000},       // long after: 1 ms
      {100'000, 92'000, 101'000},  // exactly 8 ms after: 1 ms
      {100'000, 92'001, 108'000},  // less than 8 ms after: 8 ms
      {100'000, 100'000, 108'000},
  };
  for (const auto& c : cases) EXPECT_EQ(status_update_due(c.now, c.last), c.due) << c.last;
}

TEST_F(HandlerTest, AStatusUpdateRequestIsKeyedByItsRootAndPostedByTheTimerThread) {
  TimerService& ts = timer_service();
  UiNodePtr root = stand_in_node();
  add_window(1, root);
  // A status update just now puts the request 8 ms ahead, not 1: room for a preempted test
  // thread to look at it before the timer thread fires it.
  ts.stamp_last_status_update();
  const uint64_t before = ts.clock_now();
  handle(app_ev::RequestStatusUpdate{root});
  handle(app_ev::RequestStatusUpdate{root});  // replaces the pending one
  EXPECT_EQ(ts.snapshot().keyed_by_root, 1u);
  const std::optional<uint64_t> due = ts.keyed_root_due(RootPurpose::StatusUpdate, root.get());
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + 1000);
  // The timer thread posts the StatusUpdate, whose handler stamps the time.
  ASSERT_TRUE(run_until(ctx, [&] {
    return !ts.keyed_root_due(RootPurpose::StatusUpdate, root.get()).has_value() &&
           ts.last_status_update() >= *due;
  }));
}

TEST_F(HandlerTest, RootsWithoutAWindowDropTheirEventAndOnlyTheNamedKindsWarn) {
  UiNodePtr gone = stand_in_node();
  const std::string status =
      "WARN  [orbgui::app::event_loop_handlers] handle_ui_node_updated root node not found: "
      "UiNode@";
  const std::string frame =
      "WARN  [orbgui::app::event_loop_handlers] m_ui_view_redraw_or_repaint encounter unaccessible "
      "root ptr\n";
  const struct {
    std::function<AppEvent()> make;
    std::string expect;  // empty: silent
  } cases[] = {
      {[&] { return AppEvent(app_ev::StatusUpdate{gone}); }, status},
      {[&] { return AppEvent(app_ev::TickFrame{gone}); }, frame},
      {[&] {
         return AppEvent(app_ev::Repaint{gone, nullptr});
       },
       frame},
      {[&] { return AppEvent(app_ev::RedrawView{gone}); }, ""},
      {[&] {
         return AppEvent(app_ev::SetUiScale{gone, 512});
       },
       ""},
      {[&] {
         return AppEvent(app_ev::ApplySurfaceSize{77, 0, 0});
       },
       ""},
  };
  for (const auto& c : cases) {
    orblib::test_support::StdoutCapture capture;
    AppEvent ev = c.make();
    const std::string name(ev.kind_name());
    handle(std::move(ev));
    const std::string out = capture.take();
    if (c.expect.empty()) {
      EXPECT_EQ(out, "") << name;
    } else {
      EXPECT_NE(out.find(c.expect), std::string::npos) << name << ": " << out;
    }
  }
}

TEST_F(HandlerTest, ALayerForAClosedWindowRepliesFalseAndDropsItsWidgetOnTheMainThread) {
  for (bool overlay : {false, true}) {
    auto [tx, rx] = make_answer_slot<bool>();
    std::thread::id dropped_on;
    app_ev::LayerPacket packet{stand_in_widget([&] { dropped_on = std::this_thread::get_id(); }),
                               std::move(tx)};
    if (overlay) {
      handle(app_ev::AddOverlay{stand_in_node(), std::move(packet), nullptr});
    } else {
      handle(app_ev::PushTopLayer{stand_in_node(), std::move(packet)});
    }
    EXPECT_EQ(rx.wait(), std::optional<bool>(false));
    EXPECT_EQ(dropped_on, std::this_thread::get_id());
  }
}

TEST_F(HandlerTest, DropOnMainThreadDropsItsPayloadThere) {
  struct Payload {
    std::shared_ptr<std::thread::id> seen;
    Payload(Payload&&) = default;
    explicit Payload(std::shared_ptr<std::thread::id> s) : seen(std::move(s)) {}
    ~Payload() {
      if (seen) *seen = std::this_thread::get_id();
    }
  };
  auto seen = std::make_shared<std::thread::id>();
  std::thread([&] {
    send_app_event(app_ev::DropOnMainThread{stand_in_node(), make_any_box(Payload(seen))});
  }).join();
  ASSERT_TRUE(run_until(ctx, [&] { return *seen != std::thread::id(); }));
  EXPECT_EQ(*seen, std::this_thread::get_id());
}

TEST_F(HandlerTest, AFrameTickClearsTheOutstandingTickSoTheNextCanFollow) {
  TimerService& ts = timer_service();
  ts.set_next_tick(ts.clock_now());
  std::vector<AppEvent> ticks;
  ASSERT_TRUE(orblib::test_support::eventually([&] {
    for (auto& ev : collect_posted_events()) {
      if (ev.kind() == AppEventKind::FrameTick) ticks.push_back(std::move(ev));
    }
    return !ticks.empty();
  }));
  ts.set_next_tick(std::nullopt);
  EXPECT_TRUE(ts.snapshot().tick_outstanding);
  handle(std::move(ticks.front()));
  EXPECT_FALSE(ts.snapshot().tick_outstanding);
}

}  // namespace
}  // namespace orbgui
