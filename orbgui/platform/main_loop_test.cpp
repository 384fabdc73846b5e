#include "orbgui/platform/main_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orbgui/platform/main_queue.h"

namespace orbgui {
namespace {

// Records the shell events of the iterations it sees, and what sources and jobs noted.
struct Recorder final : ShellEventSink {
  std::vector<std::string> log;
  void on_shell_event(const ShellEvent& ev) override {
    log.emplace_back(shell_event_name(ev.kind));
  }
};

// A pipe whose read end is registered as a source.
struct Pipe {
  int fds[2];
  Pipe() {
    if (::pipe(fds) != 0) std::abort();
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void take() {
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
  }
};

TEST(MainLoop, OneIterationReportsSourcesThenWakeUpThenJobsInsideNewEventsAndAboutToWait) {
  MainLoop loop;
  Recorder rec;
  Pipe pipe;
  loop.add_fd(pipe.fds[0], POLLIN, [&](short revents) {
    EXPECT_TRUE(revents & POLLIN);
    pipe.take();
    rec.log.push_back("source");
  });
  pipe.put();
  loop.app_wake().signal();
  loop.post_job([&] { rec.log.push_back("job 1"); });
  loop.post_job([&] {
    rec.log.push_back("job 2");
    loop.post_job([&] { rec.log.push_back("job 3"); });  // the next iteration's
  });

  loop.run_iteration(rec, /*wait=*/true);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"NewEvents", "source", "UserWakeUp", "job 1",
                                               "job 2", "AboutToWait"}));
  rec.log.clear();
  loop.run_iteration(rec, /*wait=*/false);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"NewEvents", "job 3", "AboutToWait"}));
}

TEST(MainLoop, RunReportsResumedOnceAndStopsAfterTheIterationThatAskedToExit) {
  MainLoop loop;
  Recorder rec;
  int jobs = 0;
  loop.post_job([&] {
    ++jobs;
    loop.request_exit();
  });
  loop.run(rec);
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(rec.log,
            (std::vector<std::string>{"NewEvents", "Resumed", "AboutToWait", "LoopExiting"}));
  // A second run starts with the flag clear.
  rec.log.clear();
  std::thread([&] { loop.post_job([&] { loop.request_exit(); }); }).join();
  loop.run(rec);
  EXPECT_EQ(rec.log.front(), "NewEvents");
  EXPECT_EQ(rec.log.back(), "LoopExiting");
}

TEST(MainLoop, ASourceRemovedDuringDispatchIsNotCalledAgainAndAddedOnesJoinTheNextWait) {
  MainLoop loop;
  Recorder rec;
  Pipe a, b;
  int a_calls = 0, b_calls = 0;
  MainLoop::SourceId b_id = 0;
  MainLoop::SourceId a_id = loop.add_fd(a.fds[0], POLLIN, [&](short) {
    ++a_calls;
    a.take();
    loop.remove_source(a_id);
    loop.remove_source(b_id);
    // Registered from inside a dispatch: served from the next iteration on.
    loop.add_fd(b.fds[0], POLLIN, [&](short) {
      ++b_calls;
      b.take();
    });
  });
  b_id = loop.add_fd(b.fds[0], POLLIN, [&](short) { FAIL() << "removed before its turn"; });
  a.put();
  b.put();
  loop.run_iteration(rec, true);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 0);
  a.put();
  loop.run_iteration(rec, true);
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 1);
}

// Buffered input (xcb's queue) and a protocol time-out (sd-bus) shape the wait.
struct BufferedSource final : MainLoopSource {
  int fd_;
  int buffered = 0;
  int dispatched = 0;
  int timeout_ms = -1;
  explicit BufferedSource(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }
  SourceWait prepare() override {
    return SourceWait{.events = POLLIN, .ready_now = buffered > 0, .timeout_ms = timeout_ms};
  }
  void dispatch(short) override {
    ++dispatched;
    if (buffered > 0) --buffered;
  }
};

TEST(MainLoop, BufferedInputIsDispatchedWithoutWaitingAndATimeOutEndsTheWait) {
  MainLoop loop;
  Recorder rec;
  Pipe never_ready;
  auto owned = std::make_unique<BufferedSource>(never_ready.fds[0]);
  BufferedSource* src = owned.get();
  loop.add_source(std::move(owned));
  src->buffered = 2;
  loop.run_iteration(rec, /*wait=*/true);  // would block forever without `ready_now`
  loop.run_iteration(rec, /*wait=*/true);
  EXPECT_EQ(src->dispatched, 2);
  src->timeout_ms = 1;
  loop.run_iteration(rec, /*wait=*/true);  // returns after the time-out, nothing ready
  EXPECT_EQ(src->dispatched, 2);
}

TEST(WakeFd, ABurstOfSignalsCostsOneWriteUntilTheLoopClearsIt) {
  WakeFd w;
  for (int i = 0; i < 1000; ++i) w.signal();
  uint64_t count = 0;
  ASSERT_EQ(::read(w.fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);  // one write for the whole burst
  w.clear();
  w.signal();
  ASSERT_EQ(::read(w.fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);  // the flag reopened: the next signal writes again
}

TEST(MainLoop, AClosedJobQueueRefusesJobsAndDropsTheQueuedOnes) {
  MainLoop loop;
  Recorder rec;
  bool ran = false;
  auto dropped = std::make_shared<int>(0);
  loop.post_job([&ran, dropped] { ran = true; });
  loop.set_jobs_open(false);
  EXPECT_EQ(dropped.use_count(), 1);  // the queued job went with the closing
  EXPECT_FALSE(loop.post_job([&] { ran = true; }));
  loop.run_iteration(rec, false);
  EXPECT_FALSE(ran);
  loop.set_jobs_open(true);
  EXPECT_TRUE(loop.post_job([&] { ran = true; }));
  loop.run_iteration(rec, false);
  EXPECT_TRUE(ran);
}

TEST(MainQueue, RunSyncRunsInlineOnTheMainThreadAndWaitsElsewhere) {
  // The process loop exists (the test main created it) and nothing else runs it here.
  MainLoop* loop = MainLoop::process_loop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(MainQueue::run_sync([] { return 7; }), std::optional<int>(7));

  std::optional<int> from_thread;
  std::atomic<bool> done{false};
  std::thread t([&] {
    from_thread = MainQueue::run_sync([] { return 8; });
    done = true;
  });
  Recorder rec;
  while (!done) loop->run_iteration(rec, /*wait=*/false);
  t.join();
  EXPECT_EQ(from_thread, std::optional<int>(8));
}

TEST(MainQueue, RunSyncAfterTheQueueClosedAnswersNothingInsteadOfWaiting) {
  MainLoop* loop = MainLoop::process_loop();
  loop->set_jobs_open(false);
  std::optional<int> got = 1;
  std::thread([&] { got = MainQueue::run_sync([] { return 9; }); }).join();
  loop->set_jobs_open(true);
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace orbgui
