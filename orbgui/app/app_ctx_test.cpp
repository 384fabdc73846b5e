#include "orbgui/app/app_ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "orbgui/app/app_runner.h"
#include "orbgui/app/event_loop.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/clock.h"
#include "orbgui/timer/timer_service.h"

namespace orbgui {
namespace {

using namespace test_support;

using AppCtxTest = AppLoopTest;

// A context with a scripted application the test can reach.
struct Scripted {
  ScriptedApp* app;
  AppCtxRef ctx;
  Scripted() {
    auto owned = std::make_unique<ScriptedApp>();
    app = owned.get();
    ctx = make_test_ctx(std::move(owned));
  }
  StandInWindow add(WindowId id, bool panel = false, UiNodePtr root = nullptr) {
    StandInWindow w = stand_in_window(id, panel, std::move(root));
    ctx->insert_window(w.window);
    return w;
  }
};

// Two threads closing the last two windows at once, both held inside can_close_window
// until the other arrives: only the one whose removal empties the map runs the last-window
// rule, so there is exactly one Exit (and never none, which left the process without a
// window).
TEST_F(AppCtxTest, TwoThreadsClosingTheLastTwoWindowsGiveExactlyOneExit) {
  for (int round = 0; round < 20; ++round) {
    Scripted s;
    std::atomic<int> quit_asked{0};
    std::barrier both_asked(2);
    s.app->can_close = [&](const AppCtxRef&, WindowId) {
      both_asked.arrive_and_wait();
      return true;
    };
    s.app->quit_on_last = [&](const AppCtxRef&) {
      ++quit_asked;
      return true;
    };
    s.add(1);
    s.add(2);
    std::thread a([&] { close_window(s.ctx, 1); });
    std::thread b([&] { close_window(s.ctx, 2); });
    a.join();
    b.join();
    const std::vector<AppEvent> posted = collect_posted_events();
    ASSERT_EQ(count_kind(posted, AppEventKind::Exit), 1u) << "round " << round;
    EXPECT_EQ(quit_asked, 1);
    EXPECT_TRUE(s.ctx->window_ids().empty());
  }
}

TEST_F(AppCtxTest, ClosingTheOnlyWindowExitsOnlyWhenTheApplicationAgrees) {
  for (bool quit : {true, false}) {
    Scripted s;
    s.app->quit_on_last = [quit](const AppCtxRef&) { return quit; };
    s.add(1);
    close_window(s.ctx, 1);
    const std::vector<AppEvent> posted = collect_posted_events();
    EXPECT_EQ(count_kind(posted, AppEventKind::Exit), quit ? 1u : 0u);
    EXPECT_EQ(s.ctx->get_window(1), nullptr);  // gone either way; the loop would go on
  }
}

TEST_F(AppCtxTest, CloseLeavesTheMapAloneForUnknownRefusedAndAlreadyClosedWindows) {
  Scripted s;
  std::vector<WindowId> asked;
  s.app->can_close = [&](const AppCtxRef&, WindowId id) {
    asked.push_back(id);
    return id != 2;
  };
  s.add(1);
  s.add(2);
  close_window(s.ctx, 9);  // not in the map: the application is not asked
  EXPECT_TRUE(asked.empty());
  close_window(s.ctx, 2);  // refused: stays open, no message
  EXPECT_NE(s.ctx->get_window(2), nullptr);
  close_window(s.ctx, 1);
  close_window(s.ctx, 1);  // a second close finds nothing
  EXPECT_EQ(asked, (std::vector<WindowId>{2, 1}));
  EXPECT_EQ(s.ctx->window_ids(), (std::vector<WindowId>{2}));
  EXPECT_EQ(count_kind(collect_posted_events(), AppEventKind::Exit), 0u);
}

TEST_F(AppCtxTest, CloseWindowsOnMainWithNoWindowRunsTheLastWindowRuleAtOnce) {
  Scripted s;
  std::atomic<int> quit_asked{0};
  s.app->quit_on_last = [&](const AppCtxRef&) {
    ++quit_asked;
    return false;  // keep the test's loop running
  };
  AnswerReceiver<bool> done = close_windows_on_main(s.ctx);
  ASSERT_TRUE(run_until(s.ctx, [&] { return done.is_closed(); }));
  EXPECT_EQ(done.wait(), std::optional<bool>(true));
  EXPECT_EQ(quit_asked, 1);

  // With windows it closes each of them instead.
  s.add(1);
  s.add(2);
  close_all_or_exit(s.ctx);
  ASSERT_TRUE(run_until(s.ctx, [&] { return s.ctx->window_ids().empty(); }));
  EXPECT_EQ(quit_asked, 2);  // once more, after the last of the two
}

TEST_F(AppCtxTest, ShowHiddenWindowsShowsRegularWindowsAndFocusesThoseNotMinimized) {
  Scripted s;
  StandInWindow panel = s.add(1, /*panel=*/true);
  EXPECT_FALSE(show_hidden_windows(s.ctx));  // only a panel: nothing shown
  EXPECT_EQ(panel.native->ordered_front, 0);

  StandInWindow plain = s.add(2);
  StandInWindow minimized = s.add(3);
  minimized.native->minimized = true;
  EXPECT_TRUE(show_hidden_windows(s.ctx));
  EXPECT_EQ(plain.native->ordered_front, 1);
  EXPECT_EQ(plain.native->focused, 1);
  EXPECT_EQ(minimized.native->ordered_front, 1);
  EXPECT_EQ(minimized.native->focused, 0);
  EXPECT_EQ(panel.native->ordered_front, 0);

  // From another thread the same work runs on the main thread.
  bool shown = false;
  std::atomic<bool> done{false};
  std::thread t([&] {
    shown = show_hidden_windows(s.ctx);
    done = true;
  });
  ASSERT_TRUE(run_until(s.ctx, [&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(shown);
  EXPECT_EQ(plain.native->ordered_front, 2);
}

TEST_F(AppCtxTest, RegularWindowCountIgnoresPanelsAndFocusIsAnyKeyWindow) {
  Scripted s;
  s.add(1, /*panel=*/true);
  StandInWindow a = s.add(2);
  StandInWindow b = s.add(3);
  EXPECT_EQ(s.ctx->count_regular_windows(), 2u);
  EXPECT_FALSE(s.ctx->any_window_focused());  // all open, another program's window is key
  b.native->key = true;
  EXPECT_TRUE(s.ctx->any_window_focused());
  EXPECT_EQ(s.ctx->window_ids().size(), 3u);
}

// The launcher's main window has the panel style: without its mark every summon would make
// another one and never bring the first forward.
TEST_F(AppCtxTest, TheMainWindowIsCountedAndShownWhateverItsStyle) {
  Scripted s;
  StandInWindow main = s.add(1, /*panel=*/true);
  main.window->mark_main_window();
  s.add(2, /*panel=*/true);
  EXPECT_EQ(s.ctx->count_regular_windows(), 1u);
  EXPECT_TRUE(show_hidden_windows(s.ctx));
  EXPECT_EQ(main.native->ordered_front, 1);
  EXPECT_EQ(main.native->focused, 1);
}

TEST_F(AppCtxTest, ANativeWindowIsDroppedOnTheMainThreadOnly) {
  const std::thread::id main_id = std::this_thread::get_id();
  for (bool on_main : {true, false}) {
    Scripted s;
    std::atomic<bool> dropped{false};
    std::thread::id dropped_on;
    {
      StandInWindow w = stand_in_window(1);
      w.native->on_drop = [&] {
        dropped_on = std::this_thread::get_id();
        dropped = true;
      };
      w.native.reset();
      if (on_main) {
        release_window(true, std::move(w.window));
        EXPECT_TRUE(dropped);
      } else {
        std::thread([win = std::move(w.window)]() mutable {
          release_window(false, std::move(win));
        }).join();
        EXPECT_FALSE(dropped);  // waiting for the main thread
        ASSERT_TRUE(run_until(s.ctx, [&] { return dropped.load(); }));
      }
    }
    EXPECT_EQ(dropped_on, main_id);
  }
}

TEST_F(AppCtxTest, TeardownReleasesWindowsReplacesTheAppAndStillAnswersLateHolders) {
  Scripted s;
  StandInWindow w = s.add(1);
  std::weak_ptr<StandInNativeWindow> native = w.native;
  w.native.reset();
  w.window.reset();
  std::shared_ptr<ListenerRegistry> old_registry = s.ctx->lock().lock()->listeners;

  AppCtxRef late_holder = s.ctx;  // outlives the run, as a stuck thread would
  EXPECT_EQ(s.ctx->holder_count(), 2u);
  teardown(s.ctx);  // waits about 10 ms for it, then goes on
  EXPECT_TRUE(native.expired());
  EXPECT_EQ(late_holder->get_window(1), nullptr);
  EXPECT_EQ(late_holder->app()->debug_text(), "AppEventsFake");
  EXPECT_NE(late_holder->lock().lock()->listeners, old_registry);
  EXPECT_TRUE(late_holder->app()->quit_on_last_window_closed(late_holder));
}

TEST_F(AppCtxTest, AListenerStaysRegisteredUntilItsOwnerIsDropped) {
  struct Owner final : AppListener {
    void on_app_notice(const AppNotice&) override {}
  };
  Scripted s;
  auto owner = std::make_shared<Owner>();
  AnswerReceiver<bool> added = add_listener(s.ctx, owner);
  ASSERT_TRUE(run_until(s.ctx, [&] { return added.is_closed(); }));
  EXPECT_EQ(added.wait(), std::optional<bool>(true));
  std::shared_ptr<ListenerRegistry> registry = s.ctx->lock().lock()->listeners;
  EXPECT_EQ(registry->listeners.lock()->size(), 1u);
  owner.reset();
  EXPECT_EQ(registry->listeners.lock()->size(), 0u);
}

TEST_F(AppCtxTest, TheStartHookRunsOffTheMainThreadAndKnowsWhetherWindowsExist) {
  for (bool with_window : {false, true}) {
    Scripted s;
    if (with_window) s.add(1);
    std::atomic<int> calls{0};
    std::atomic<bool> has_windows{!with_window};
    std::atomic<bool> on_main{true};
    s.app->on_resumed_fn = [&](const AppCtxRef&, bool has) {
      has_windows = has;
      on_main = is_main_thread();
      ++calls;
    };
    start_hook_thread(s.ctx);
    ASSERT_TRUE(run_until(s.ctx, [&] { return calls.load() == 1; }));
    EXPECT_EQ(has_windows, with_window);
    EXPECT_FALSE(on_main);
  }
}

TEST_F(AppCtxTest, FrameTicksStopWhenNoRemainingViewWantsThem) {
  Scripted s;
  TimerService& ts = timer_service();
  const uint64_t far = monotonic_now() + 3600ull * 1'000'000;  // no tick is due meanwhile
  StandInWindow w = s.add(1, false, stand_in_node());
  w.view->ticks = true;
  ts.set_next_tick(far);
  update_tick_schedule(s.ctx);
  EXPECT_EQ(ts.snapshot().next_tick, far);  // still wanted
  w.view->ticks = false;
  update_tick_schedule(s.ctx);
  EXPECT_EQ(ts.snapshot().next_tick, UINT64_MAX);  // off
}

TEST(AppCtx, StartsWithTheDefaultChainAndCountsItsHoldersExactly) {
  AppCtxRef ctx = make_test_ctx();
  EXPECT_EQ(ctx->lock().lock()->locales, default_locales());
  EXPECT_EQ(default_locales(), (std::vector<std::string>{"en-US"}));
  EXPECT_EQ(ctx->holder_count(), 1u);
  {
    std::vector<AppCtxRef> copies(50, ctx);
    EXPECT_EQ(ctx->holder_count(), 51u);
    AppCtxRef moved = std::move(copies.back());
    EXPECT_EQ(ctx->holder_count(), 51u);
  }
  EXPECT_EQ(ctx->holder_count(), 1u);
}

}  // namespace
}  // namespace orbgui
