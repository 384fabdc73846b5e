#include "orbgui/app/app_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/app/exit_hooks.h"
#include "orbgui/app/shell_dispatch.h"
#include "orbgui/platform/interrupt.h"
#include "orbgui/platform/platform_queries.h"
#include "orbgui/test_support/app_test_support.h"
#include "orblib/taskpool/max_worker_task_pool.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbgui {
namespace {

using namespace test_support;

// What the callbacks saw, in order, from any thread.
struct CallLog {
  std::mutex m;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard l(m);
    items.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return items;
  }
};

// Full runs of the process loop. A run ends by closing the channel; the next test finds it
// open again.
struct RunnerTest : AppLoopTest {
  ScriptedApp* app = nullptr;
  AppCtxRef ctx;
  CallLog log;
  std::atomic<bool> finished{false};
  std::thread watchdog;

  void SetUp() override {
    AppLoopTest::SetUp();
    auto owned = std::make_unique<ScriptedApp>();
    app = owned.get();
    ctx = make_test_ctx(std::move(owned));
    app->on_launch = [this](const AppCtxRef&) {
      log.add(is_main_thread() ? "launch on main" : "launch elsewhere");
    };
    app->on_exit_fn = [this](const AppCtxRef& c) {
      log.add(is_main_thread() ? "exit on main" : "exit elsewhere");
      EXPECT_TRUE(c->window_ids().empty());
    };
    // A run that never ends is a failure, not a hang.
    watchdog = std::thread([this] {
      for (int i = 0; i < 30000 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!finished) {
        ADD_FAILURE() << "the run did not end";
        (void)event_loop_proxy().send_event(app_ev::Exit{});
      }
    });
  }
  void TearDown() override {
    finished = true;
    watchdog.join();
    process_event_loop()->channel->open();
    process_event_loop()->main_loop.set_jobs_open(true);
    AppLoopTest::TearDown();
  }
  void run() {
    run_app(ctx);
    finished = true;
  }
};

TEST_F(RunnerTest, ThreeWindowsClosedByThreeRacingThreadsEndTheRunWithOneExit) {
  std::barrier all_asked(3);
  std::atomic<int> quit_asked{0};
  app->on_resumed_fn = [&](const AppCtxRef& c, bool has_windows) {
    log.add(has_windows ? "resumed with windows" : "resumed");
    for (WindowId id : {1, 2, 3}) c->insert_window(stand_in_window(id).window);
    for (WindowId id : {1, 2, 3}) close_windows_async(c, id);
  };
  app->can_close = [&](const AppCtxRef&, WindowId) {
    all_asked.arrive_and_wait();
    return true;
  };
  app->quit_on_last = [&](const AppCtxRef&) {
    ++quit_asked;
    log.add("last window closed");
    return true;
  };
  run();
  EXPECT_EQ(quit_asked, 1);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"launch on main", "resumed", "last window closed",
                                                 "exit on main"}));
  EXPECT_EQ(ctx->app()->debug_text(), "AppEventsFake");  // torn down
}

TEST_F(RunnerTest, WithoutQuitTheLoopGoesOnWithNoWindowAndPostsFailOnceItEnded) {
  std::atomic<bool> answered{false};
  app->quit_on_last = [&](const AppCtxRef&) { return false; };
  app->on_resumed_fn = [&](const AppCtxRef& c, bool) {
    c->insert_window(stand_in_window(1).window);
    close_window(c, 1);
    // The loop still runs with an empty map: a job posted now is handled.
    auto reply = run_with_reply([this](ActiveEventLoop& loop, const AppCtxRef& cc) {
      log.add(cc->window_ids().empty() ? "handled with no window" : "a window is left");
      loop.exit();
      return true;
    });
    answered = reply.wait() == std::optional<bool>(true);
  };
  run();
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{"launch on main", "handled with no window", "exit on main"}));
  EXPECT_TRUE(orblib::test_support::eventually([&] { return answered.load(); }));
  // After the run: every post logs one Error line and a reply fails at once.
  orblib::test_support::StdoutCapture capture;
  send_app_event(app_ev::FontsChanged{});
  std::optional<int> got = 0;
  std::thread([&] {
    got = run_with_reply([](ActiveEventLoop&, const AppCtxRef&) { return 1; }).wait();
  }).join();
  const std::string out = capture.take();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_NE(out.find("ERROR [orbgui::app::event_loop] Unexpected closed event loop"),
            std::string::npos);
}

TEST_F(RunnerTest, TheInterruptSignalClosesEveryWindowOrExits) {
  interrupt_handlers().reset();
  InterruptRegistration registration;
  app->on_launch = [&](const AppCtxRef& c) {
    auto token = orblib::make_listener_token();
    ASSERT_TRUE(interrupt_handlers().add(
        token, [c] { orblib::taskpool::global_pool().spawn([c] { close_all_or_exit(c); }); }));
    registration = InterruptRegistration(token);
  };
  app->on_resumed_fn = [&](const AppCtxRef&, bool) { ::raise(SIGINT); };
  app->quit_on_last = [&](const AppCtxRef&) {
    log.add("quit asked");
    return true;
  };
  run();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"quit asked", "exit on main"}));
  registration.reset();
  interrupt_handlers().reset();
}

TEST_F(RunnerTest, ShellLifecycleEventsRunTheirHooksOnTheMainThread) {
  std::vector<std::string> seen;
  app->on_suspended_fn = [&](const AppCtxRef&) {
    seen.push_back(is_main_thread() ? "suspended" : "?");
  };
  app->on_memory_warning_fn = [&](const AppCtxRef&) { seen.push_back("memory"); };
  MainLoop& loop = process_event_loop()->main_loop;
  ActiveEventLoop active(loop);
  for (ShellEventKind k :
       {ShellEventKind::NewEvents, ShellEventKind::Suspended, ShellEventKind::DeviceEvent,
        ShellEventKind::MemoryWarning, ShellEventKind::AboutToWait, ShellEventKind::LoopExiting}) {
    dispatch_shell_event(ctx, ShellEvent{k}, active);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"suspended", "memory"}));
  finished = true;
}

TEST_F(RunnerTest, OnlyTheFirstResumedRunsTheFirstResumedHookAndEachStartsTheStartHook) {
  static std::atomic<int> first{0};
  std::atomic<int> resumed{0};
  app->on_resumed_fn = [&](const AppCtxRef&, bool) { ++resumed; };
  set_first_resumed_hook([] { ++first; });
  ActiveEventLoop active(process_event_loop()->main_loop);
  dispatch_shell_event(ctx, ShellEvent{ShellEventKind::Resumed}, active);
  dispatch_shell_event(ctx, ShellEvent{ShellEventKind::Resumed}, active);
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(orblib::test_support::eventually([&] { return resumed.load() == 2; }));
  set_first_resumed_hook(nullptr);
  finished = true;
}

TEST(ExitHooks, TheFinalWaitEndsWhenTheLastHookIsDone) {
  ExitHooks hooks;
  hooks.wait_all();  // none pending: at once
  std::vector<std::thread> tasks;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&, g = hooks.enter()]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
      ExitHooks::Guard leave = std::move(g);
    });
  }
  hooks.wait_all();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(hooks.running(), 0u);
  for (auto& t : tasks) t.join();
}

TEST(ReopenHandler, SettingOneDropsThePreviousAndNoneAnswersFalse) {
  AppCtxRef ctx = make_test_ctx();
  EXPECT_FALSE(handle_reopen(ctx));
  auto first = std::make_shared<int>(0);
  set_reopen_handler([first](const AppCtxRef&) { return false; });
  set_reopen_handler([](const AppCtxRef&) { return true; });
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(handle_reopen(ctx));
  set_reopen_handler([](const AppCtxRef&) { return false; });
}

}  // namespace
}  // namespace orbgui
