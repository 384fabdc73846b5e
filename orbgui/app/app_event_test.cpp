#include "orbgui/app/app_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/app/event_loop.h"
#include "orbgui/test_support/app_test_support.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/child_process.h"

namespace orbgui {
namespace {

using namespace test_support;

TEST(AppEvent, TheKindIsTheTagOfItsPayload) {
  const struct {
    AppEvent ev;
    AppEventKind kind;
    uint8_t tag;
  } cases[] = {
      {app_ev::Exit{}, AppEventKind::Exit, 0},
      {app_ev::RunWithApp{}, AppEventKind::RunWithApp, 1},
      {app_ev::RequestStatusUpdate{}, AppEventKind::RequestStatusUpdate, 12},
      {app_ev::FrameTick{5}, AppEventKind::FrameTick, 18},
      {app_ev::DropOnMainThread{nullptr, make_any_box(1)}, AppEventKind::DropOnMainThread, 33},
      {app_ev::ClearSafeAreaInsets{}, AppEventKind::ClearSafeAreaInsets, 38},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ev.kind(), c.kind);
    EXPECT_EQ(static_cast<uint8_t>(c.ev.kind()), c.tag);
  }
  EXPECT_EQ(orblib::to_debug(AppEvent(app_ev::FrameTick{1})), "AppEvent::FrameTick");
}

TEST(AppEvent, DroppingAnUnhandledEventDropsItsPayloadUnrunAndClosesItsReply) {
  bool ran = false, widget_dropped = false;
  auto owned = std::make_shared<int>(0);
  auto [tx, rx] = make_answer_slot<bool>();
  {
    std::vector<AppEvent> events;
    events.emplace_back(
        app_ev::RunWithApp{[&ran, owned](ActiveEventLoop&, const AppCtxRef&) { ran = true; }});
    events.emplace_back(app_ev::PushTopLayer{
        stand_in_node(), {stand_in_widget([&] { widget_dropped = true; }), std::move(tx)}});
    events.emplace_back(app_ev::DeferAfterFrame{
        stand_in_node(),
        make_boxed<AppEvent>(app_ev::DropOnMainThread{nullptr, make_any_box(owned)})});
    EXPECT_EQ(owned.use_count(), 3);
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(widget_dropped);
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.wait(), std::nullopt);
}

TEST(EventLoopDeathTest, CreatingTheLoopTwiceOrOffTheMainThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test main created the process's loop already.
  EXPECT_DEATH(create_event_loop(), "the event loop can be created only once per process");
  EXPECT_DEATH(std::thread([] { create_event_loop(); }).join(),
               "the event loop must be created on the main thread");
}

using EventLoopTest = AppLoopTest;

TEST_F(EventLoopTest, EachSenderKeepsItsOrderAndABurstCostsOneWrite) {
  constexpr uint32_t kSenders = 4;
  constexpr uint32_t kPosts = 2000;
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      // A kind only this test posts, carrying (sender, sequence number).
      for (uint32_t i = 0; i < kPosts; ++i)
        send_app_event(app_ev::SetUiScale{nullptr, s << 24 | i});
    });
  }
  for (auto& t : senders) t.join();
  // Everything was posted while nobody cleared the wake: one eventfd write in all.
  uint64_t count = 0;
  ASSERT_EQ(::read(process_event_loop()->main_loop.app_wake().fd(), &count, sizeof count), 8);
  EXPECT_EQ(count, 1u);

  std::vector<uint32_t> next(kSenders, 0);
  for (auto& ev : collect_posted_events()) {
    const auto* p = ev.get_if<app_ev::SetUiScale>();
    if (p == nullptr) continue;  // the timer thread's, if any
    const uint32_t sender = p->scale_x1024 >> 24;
    ASSERT_LT(sender, kSenders);
    ASSERT_EQ(p->scale_x1024 & 0xffffff, next[sender]) << "sender " << sender;
    ++next[sender];
  }
  EXPECT_EQ(next, std::vector<uint32_t>(kSenders, kPosts));
}

TEST_F(EventLoopTest, AnEventPostedByAHandlerRunsInTheSameDrainAfterTheQueuedOnes) {
  AppCtxRef ctx = make_test_ctx();
  std::vector<std::string> order;
  send_app_event(app_ev::RunWithApp{[&](ActiveEventLoop&, const AppCtxRef&) {
    order.push_back("a");
    send_app_event(app_ev::RunWithApp{
        [&](ActiveEventLoop&, const AppCtxRef&) { order.push_back("posted by a"); }});
  }});
  send_app_event(
      app_ev::RunWithApp{[&](ActiveEventLoop&, const AppCtxRef&) { order.push_back("b"); }});
  run_one_iteration(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "posted by a"}));
}

TEST_F(EventLoopTest, RunWithReplyAnswersFromTheMainThreadForTasksThreadsAndTheLoopItself) {
  AppCtxRef ctx = make_test_ctx();
  // A task on the runtime.
  auto from_task = orblib::task::spawn([]() -> orblib::Future<std::optional<int>> {
    auto reply = run_with_reply([](ActiveEventLoop&, const AppCtxRef&) {
      EXPECT_TRUE(is_event_loop_thread());
      return 41;
    });
    std::optional<int> v = co_await reply;
    co_return v;
  }());
  // A plain thread with items.
  std::optional<int> from_thread;
  std::atomic<bool> thread_done{false};
  std::thread t([&] {
    const std::vector<int> items{1, 2, 3};
    auto reply = run_with_reply(std::span<const int>(items),
                                [](ActiveEventLoop&, const AppCtxRef&, std::span<const int> xs) {
                                  return xs[0] + xs[1] + xs[2];
                                });
    from_thread = reply.wait();
    thread_done = true;
  });
  // The loop thread itself: the post goes through the worker pool.
  auto from_loop = run_with_reply([](ActiveEventLoop&, const AppCtxRef&) { return 43; });
  EXPECT_TRUE(run_until(
      ctx, [&] { return from_task.is_finished() && thread_done && from_loop.is_closed(); }));
  t.join();
  EXPECT_EQ(orblib::block_on_leaf(from_task), std::optional<int>(41));
  EXPECT_EQ(from_thread, std::optional<int>(6));
  EXPECT_EQ(from_loop.wait(), std::optional<int>(43));
}

// Closes the process channel for a test, as the end of a run does, and reopens it after.
struct ClosedLoop {
  ClosedLoop() { process_event_loop()->channel->close(); }
  ~ClosedLoop() { process_event_loop()->channel->open(); }
};

TEST_F(EventLoopTest, PostingAfterTheLoopEndedLogsOneErrorPerPostAndNeverBlocks) {
  auto kept = std::make_shared<int>(0);
  orblib::test_support::StdoutCapture capture;
  {
    ClosedLoop closed;
    for (int i = 0; i < 3; ++i) {
      send_app_event(app_ev::RunWithApp{[kept](ActiveEventLoop&, const AppCtxRef&) {}});
    }
    EXPECT_FALSE(event_loop_proxy().send_event(app_ev::Exit{}).has_value());  // no message
  }
  const std::string out = capture.take();
  const std::string line = "ERROR [orbgui::app::event_loop] Unexpected closed event loop\n";
  size_t lines = 0;
  for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << out;
  EXPECT_EQ(kept.use_count(), 1);  // the closures were dropped, not kept or run
}

TEST_F(EventLoopTest, ATaskAwaitingAReplyAfterTheLoopEndedGetsAFailure) {
  std::optional<std::optional<int>> got;
  {
    ClosedLoop closed;
    auto t = orblib::task::spawn([]() -> orblib::Future<std::optional<int>> {
      auto reply = run_with_reply([](ActiveEventLoop&, const AppCtxRef&) { return 1; });
      std::optional<int> v = co_await reply;
      co_return v;
    }());
    orblib::test_support::StdoutCapture quiet;  // the one Error line of the failed post
    got = orblib::block_on_leaf(t);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(EventLoopTest, EventsStillQueuedWhenTheLoopEndsAreDroppedAndTheirRepliesFail) {
  auto kept = std::make_shared<int>(0);
  std::optional<int> got = 0;
  std::thread([&] {
    auto reply = run_with_reply([kept](ActiveEventLoop&, const AppCtxRef&) { return 1; });
    { ClosedLoop closed; }  // the end of a run, with the reply's event still queued
    got = reply.wait();
  }).join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace orbgui
