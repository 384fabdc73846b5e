#include "orbgui/timer/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/test_support/app_test_support.h"
#include "orbgui/timer/clock.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

using test_support::stand_in_node;

constexpr uint64_t kMs = 1000;

// A service on a clock the test sets, collecting what it posts.
struct Fixture {
  std::shared_ptr<std::atomic<uint64_t>> clock = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::vector<AppEvent>> posted = std::make_shared<std::vector<AppEvent>>();
  TimerService service{[c = clock] { return c->load(); },
                       [p = posted](AppEvent ev) { p->push_back(std::move(ev)); }};

  void at(uint64_t us) { clock->store(us); }
  TimerService::Cycle cycle_at(uint64_t us) {
    at(us);
    return service.run_cycle();
  }
  std::vector<AppEventKind> take_kinds() {
    auto k = test_support::kinds_of(*posted);
    posted->clear();
    return k;
  }
};

TEST(TimerWaitTable, NineRowsWithAndWithoutAFastPollWindow) {
  const struct {
    bool ticks, focused, visible, busy;
    TimerWait wait;
  } rows[] = {
      {true, true, false, false, {4, false}},    {true, true, true, true, {4, false}},
      {true, false, true, false, {12, false}},   {true, false, true, true, {4, false}},
      {true, false, false, false, {100, true}},  {true, false, false, true, {4, true}},
      {false, true, false, false, {8, false}},   {false, true, true, true, {4, false}},
      {false, false, true, true, {4, false}},    {false, false, false, false, {6000, true}},
      {false, false, true, false, {6000, true}},  // visible alone does not matter without ticks
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.ticks << r.focused << r.visible << r.busy);
    uint64_t fast_poll_until = 0;
    EXPECT_EQ(choose_wait(r.ticks, r.focused, r.visible, r.busy, 1000, fast_poll_until), r.wait);
    // Inside a fast-poll window: 2 ms of the same kind, the idle row's becomes a sleep.
    fast_poll_until = 5000;
    const bool idle_row = !r.ticks && !r.focused && !r.busy;
    EXPECT_EQ(choose_wait(r.ticks, r.focused, r.visible, r.busy, 1000, fast_poll_until),
              (TimerWait{2, idle_row ? false : r.wait.on_condvar}));
    EXPECT_EQ(fast_poll_until, 5000u);
    // Once the window has passed it is closed again.
    EXPECT_EQ(choose_wait(r.ticks, r.focused, r.visible, r.busy, 5000, fast_poll_until), r.wait);
    EXPECT_EQ(fast_poll_until, 0u);
  }
}

TEST(TimerService, TheCycleComputesBusyAndActivityForTheTable) {
  Fixture f;
  EXPECT_EQ(f.cycle_at(0).wait, (TimerWait{6000, true}));  // idle
  f.service.set_window_activity(/*focused=*/true, /*visible=*/true);
  EXPECT_EQ(f.cycle_at(1 * kMs).wait, (TimerWait{8, false}));
  f.service.post_at(500 * kMs, app_ev::FontsChanged{});  // a queued entry makes it busy
  EXPECT_EQ(f.cycle_at(2 * kMs).wait, (TimerWait{4, false}));
  f.service.set_window_activity(false, false);
  f.service.set_next_tick(3 * kMs);  // ticks for an invisible window
  EXPECT_EQ(f.cycle_at(3 * kMs).wait, (TimerWait{4, true}));
  EXPECT_TRUE(f.service.snapshot().ticks_active);
}

TEST(TimerService, TheWaitNeverPassesTheEarliestDueEntry) {
  Fixture f;
  f.cycle_at(0);
  f.service.post_at(5 * kMs, app_ev::FontsChanged{});
  TimerService::Cycle c = f.cycle_at(0);
  EXPECT_EQ(c.wait, (TimerWait{4, false}));  // busy, but cut shorter by the entry
  EXPECT_EQ(c.wait_us, 4 * kMs);
  c = f.cycle_at(3 * kMs);
  EXPECT_EQ(c.wait_us, 2 * kMs);  // the 6 s idle wait would be cut the same way
  f.cycle_at(5 * kMs);
  EXPECT_EQ(f.take_kinds(), (std::vector<AppEventKind>{AppEventKind::FontsChanged}));

  f.service.add_timed_callback(7, [] {});
  EXPECT_EQ(f.cycle_at(5 * kMs).wait_us, 4 * kMs);
  EXPECT_EQ(f.cycle_at(9 * kMs).wait_us, 3 * kMs);
  // A keyed entry is posted once the clock has passed it.
  f.cycle_at(12 * kMs);                                                    // the callback runs
  f.service.schedule_window_event(1, 42, app_ev::WindowStateChanged{42});  // due at 42 ms
  EXPECT_EQ(f.cycle_at(41 * kMs).wait_us, 1 * kMs + 1);
  EXPECT_EQ(f.cycle_at(42 * kMs).wait_us, 1u);
  EXPECT_TRUE(f.posted->empty());
  f.cycle_at(42 * kMs + 1);
  EXPECT_EQ(f.take_kinds(), (std::vector<AppEventKind>{AppEventKind::WindowStateChanged}));
}

TEST(TimerService, AnEntryDueBeforeTheWaitEndsWakesTheThread) {
  auto posted = std::make_shared<std::atomic<int>>(0);
  TimerService s([] { return monotonic_now(); }, [posted](AppEvent) { ++*posted; });

  // Idle: a 6 s wait on the condition variable, which any new work ends.
  TimerService::Cycle idle = s.run_cycle();
  ASSERT_EQ(idle.wait, (TimerWait{6000, true}));
  s.post_after(5 * kMs, app_ev::FontsChanged{});
  EXPECT_TRUE(s.wake_requested());
  const auto t0 = std::chrono::steady_clock::now();
  s.wait(idle);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // not 6 s

  // Focused: a plain sleep, which only an entry due before its end cuts short.
  s.set_window_activity(true, true);
  TimerService::Cycle sleep = s.run_cycle();
  ASSERT_FALSE(sleep.wait.on_condvar);
  s.wake_timer_thread();
  s.post_after(60'000 * kMs, app_ev::FontsChanged{});
  EXPECT_FALSE(s.wake_requested());
  s.post_after(0, app_ev::FontsChanged{});
  EXPECT_TRUE(s.wake_requested());
}

TEST(TimerService, TwoWindowEventsWithin30MsGiveOneEvent30MsAfterTheSecond) {
  Fixture f;
  f.service.schedule_window_event(1, 7, app_ev::ApplySurfaceSize{7, 0, 1});
  f.at(10 * kMs);
  f.service.schedule_window_event(1, 7, app_ev::ApplySurfaceSize{7, 1, 2048});
  f.service.schedule_window_event(2, 7, app_ev::WindowStateChanged{7});  // another purpose
  EXPECT_EQ(f.service.keyed_window_due(1, 7), 40 * kMs);
  f.cycle_at(39 * kMs);
  f.cycle_at(40 * kMs);  // due, posted once the clock has passed it
  EXPECT_TRUE(f.posted->empty());
  f.cycle_at(40 * kMs + 1);
  ASSERT_EQ(f.posted->size(), 2u);
  size_t surfaces = 0;
  for (auto& ev : *f.posted) {
    if (auto* s = ev.get_if<app_ev::ApplySurfaceSize>()) {
      ++surfaces;
      EXPECT_EQ(s->scale_x1024, 2048u);  // the second request's
    }
  }
  EXPECT_EQ(surfaces, 1u);
}

// After an idle wait the cycle's `now` can be seconds old; a delay counts from the request.
TEST(TimerService, DelaysCountFromTheRequestNotFromTheLastCycle) {
  Fixture f;
  f.cycle_at(0);  // then the thread waits up to 6 s
  f.at(5'000 * kMs);
  f.service.schedule_window_event(1, 7, app_ev::WindowStateChanged{7});
  f.service.add_timed_callback(3000, [] {});
  EXPECT_EQ(f.service.keyed_window_due(1, 7), 5'030 * kMs);
  f.cycle_at(5'001 * kMs);
  EXPECT_TRUE(f.posted->empty());  // not posted at once
  EXPECT_EQ(f.service.snapshot().timed_callbacks, 1u);
}

TEST(TimerService, RootEntriesAreOnePerPurposeAndRoot) {
  Fixture f;
  UiNodePtr a = stand_in_node(), b = stand_in_node();
  f.service.schedule_root_event(RootPurpose::Redraw, a, 5 * kMs, app_ev::RedrawView{a});
  f.service.schedule_root_event(RootPurpose::Redraw, a, 9 * kMs, app_ev::RedrawView{a});
  f.service.schedule_root_event(RootPurpose::Redraw, b, 5 * kMs, app_ev::RedrawView{b});
  f.service.schedule_root_event(RootPurpose::TickFrame, a, 6 * kMs, app_ev::TickFrame{a});
  EXPECT_EQ(f.service.snapshot().keyed_by_root, 3u);
  EXPECT_EQ(f.service.keyed_root_due(RootPurpose::Redraw, a.get()), 9 * kMs);
  f.cycle_at(7 * kMs);
  EXPECT_EQ(f.take_kinds().size(), 2u);
  f.cycle_at(10 * kMs);
  EXPECT_EQ(f.take_kinds(), (std::vector<AppEventKind>{AppEventKind::RedrawView}));
}

TEST(TimerService, NoSecondFrameTickBeforeTheFirstIsHandledAndALateThreadPostsOne) {
  Fixture f;
  const uint64_t interval = f.service.frame_interval();
  f.service.set_next_tick(0);
  f.cycle_at(0);
  EXPECT_EQ(f.take_kinds(), (std::vector<AppEventKind>{AppEventKind::FrameTick}));
  f.cycle_at(3 * interval);  // due again, but the first is not handled yet
  EXPECT_TRUE(f.posted->empty());
  // Behind by three intervals: one tick per handled tick, never a burst in one cycle.
  int catch_up = 0;
  for (int i = 0; i < 10; ++i) {
    f.service.clear_tick_outstanding();
    f.cycle_at(3 * interval);
    const size_t n = f.take_kinds().size();
    ASSERT_LE(n, 1u);
    if (n == 0) break;
    ++catch_up;
  }
  EXPECT_EQ(catch_up, 3);  // the ticks due at 1, 2 and 3 intervals
  f.service.set_next_tick(std::nullopt);
  f.cycle_at(10 * interval);
  EXPECT_TRUE(f.posted->empty());
}

TEST(TimerService, CallbacksDueTogetherRunInTheOrderTheyWereAdded) {
  Fixture f;
  std::vector<std::string> ran;
  f.at(1 * kMs);
  for (const char* name : {"a", "b", "c"}) {
    f.service.add_timed_callback(5, [&ran, name] { ran.emplace_back(name); });
  }
  f.service.add_timed_callback(2, [&] { ran.emplace_back("earlier"); });
  f.service.add_timed_callback(9, [&] { ran.emplace_back("later"); });
  f.cycle_at(6 * kMs);
  EXPECT_EQ(ran, (std::vector<std::string>{"earlier", "a", "b", "c"}));
  f.cycle_at(10 * kMs);
  EXPECT_EQ(ran.back(), "later");
}

TEST(TimerService, FrameIntervalFollowsTheFastestDisplayEverSeen) {
  Fixture f;
  std::atomic<uint64_t> first{TimerService::kWindowFrameIntervalCell};
  std::atomic<uint64_t> second{TimerService::kWindowFrameIntervalCell};
  const struct {
    std::atomic<uint64_t>* cell;
    uint32_t millihertz;
    uint64_t cell_after, service_after;
  } steps[] = {
      {&first, 60'000, 14'582, 14'582},
      {&first, 120'000, 7'291, 7'291},
      {&second, 60'000, 14'582, 7'291},  // a slower display opened later keeps the pace
      {&second, 0, 14'582, 7'291},       // an unknown rate changes nothing
  };
  for (const auto& s : steps) {
    f.service.update_frame_interval(*s.cell, s.millihertz);
    EXPECT_EQ(s.cell->load(), s.cell_after) << s.millihertz;
    EXPECT_EQ(f.service.frame_interval(), s.service_after) << s.millihertz;
  }
}

TEST(TimerService, ReadingTheUiClockOpensA50MsFastPollWindow) {
  Fixture f;
  f.cycle_at(100 * kMs);
  EXPECT_EQ(f.service.ui_time_now(), 100 * kMs);
  EXPECT_EQ(f.service.snapshot().fast_poll_until, 150 * kMs);
  EXPECT_EQ(f.cycle_at(120 * kMs).wait, (TimerWait{2, false}));
  f.at(140 * kMs);
  f.service.ui_time_now();  // the open window is not extended
  EXPECT_EQ(f.service.snapshot().fast_poll_until, 150 * kMs);
  EXPECT_EQ(f.cycle_at(150 * kMs).wait, (TimerWait{6000, true}));
  EXPECT_EQ(f.service.snapshot().fast_poll_until, 0u);
}

TEST(TimerService, TaskEventWorkGetsTheTurnAndAStuckDeliveryIsCounted) {
  Fixture f;
  std::thread::id ran_on;
  f.service.post_task_event_work([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(f.cycle_at(0).wait, (TimerWait{4, false}));  // pending work makes the cycle busy
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A delivery that another thread keeps running: the cycles skip their turns.
  std::atomic<bool> release{false}, started{false};
  f.service.post_task_event_work([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  std::thread deliverer([&] { f.service.task_events()->deliver_now(); });
  while (!started) std::this_thread::yield();
  orblib::test_support::StdoutCapture capture;
  for (int i = 0; i < 64; ++i) f.cycle_at(1 * kMs + i);
  const std::string out = capture.take();
  release = true;
  deliverer.join();
  EXPECT_NE(out.find("[orblib::event::task_event] Task event may stucked, already cached 64"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace orbgui
