/*
 * Checks start order, re-prioritising, cancelling and the running limit of the task queue on the
 * real runtime. Most cases build an Occupied, whose single slot is blocked by a task waiting on a
 * latch, so later pushes stay queued while the test rearranges them. run_all() then opens the
 * latch and returns the names the tasks logged, which gives their start order. Tasks run on other
 * threads, so the tests wait with eventually() before they read results.
 */
#include "orblib/taskpool/prio_task_que.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orblib/common/debug_text.h"
#include "orblib/task/poll.h"
#include "orblib/test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using orblib::Context;
using orblib::Future;
using orblib::Poll;
using orblib::PrioTaskHandle;
using orblib::PrioTaskQue;
using orblib::test_support::EventLog;
using orblib::test_support::eventually;

// A latch that async tasks wait on until the test opens it.
struct Latch {
  std::mutex m;
  bool open = false;
  std::optional<orblib::Waker> waker;

  void release() {
    std::optional<orblib::Waker> w;
    {
      std::lock_guard l(m);
      open = true;
      w = std::move(waker);
    }
    // Woken after the mutex is released, so a poll that follows at once does not block on it.
    if (w) std::move(*w).wake();
  }
};

// The leaf a task awaits; it deregisters nothing because the latch keeps one waker only.
struct LatchWait {
  std::shared_ptr<Latch> latch;
  Poll<void> poll(Context& cx) {
    std::lock_guard l(latch->m);
    if (latch->open) return orblib::kReady;
    // Stored under the mutex that guards `open`, so release() cannot slip in between the check and
    // the store and leave the task asleep.
    orblib::store_waker(latch->waker, cx.waker());
    return orblib::kPending;
  }
};

// Parameters are taken by value because the body runs after the caller's expression has ended;
// references could dangle.
Future<void> record(std::shared_ptr<EventLog> log, std::string name) {
  log->add(std::move(name));
  co_return;
}

Future<void> hold(std::shared_ptr<EventLog> log, std::shared_ptr<Latch> latch) {
  log->add("holder");
  // Named, not a temporary: g++ 12 destroys a temporary awaitable of a co_await twice.
  LatchWait wait{latch};
  co_await wait;
  log->add("holder done");
}

// A queue of one running slot, occupied by a task that waits for the returned latch.
struct Occupied {
  std::shared_ptr<PrioTaskQue> que = PrioTaskQue::create(1);
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();
  std::optional<PrioTaskHandle> holder;

  Occupied() {
    holder.emplace(que->push(0, hold(log, latch)));
    // Waits for the holder's first poll, not just its start. Before that poll the holder, at
    // priority 0, would give its slot to a higher task pushed later.
    EXPECT_TRUE(eventually([&] { return log->size() == 1; }));
  }
  // Releases the holder and waits until `n` entries are logged after its own two.
  std::vector<std::string> run_all(size_t n) {
    latch->release();
    // A task logs before its slot is freed, so the log size alone could be reached while running()
    // is still 1.
    EXPECT_TRUE(eventually([&] { return log->size() == n + 2 && que->running() == 0; }));
    auto items = log->get();
    // The first two entries are "holder" and "holder done"; with one slot nothing else can log
    // between them.
    return {items.begin() + 2, items.end()};
  }
};

TEST(PrioTaskQue, HigherPriorityWaitingTasksStartFirstEqualOnesInQueueOrder) {
  Occupied q;
  auto a = q.que->push(10, record(q.log, "A"));
  auto b = q.que->push(100, record(q.log, "B"));
  auto c = q.que->push(100, record(q.log, "C"));
  EXPECT_EQ(q.que->waiting(), 3u);
  // A waits at 10, B and C at 100. B was pushed before C, so its lower sequence number decides the
  // tie.
  EXPECT_EQ(q.run_all(3), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(q.que->waiting(), 0u);
}

TEST(PrioTaskQue, RaisedPriorityMovesAWaitingTaskAhead) {
  Occupied q;
  auto a = q.que->push(10, record(q.log, "A"));
  auto b = q.que->push(10, record(q.log, "B"));
  auto c = q.que->push(10, record(q.log, "C"));
  c.set_priority(100);
  a.set_priority(-5);
  // The priorities are now C 100, B 10 and A -5, so the queue order is fully reversed.
  EXPECT_EQ(q.run_all(3), (std::vector<std::string>{"C", "B", "A"}));
}

TEST(PrioTaskQue, DroppedHandleRemovesAWaitingTaskWhoseFutureIsNeverPolled) {
  Occupied q;
  auto captured = std::make_shared<int>(0);
  std::optional<PrioTaskHandle> doomed(
      q.que->push(50, [](std::shared_ptr<EventLog> log, std::shared_ptr<int>) -> Future<void> {
        log->add("doomed");
        co_return;
      }(q.log, captured)));
  auto kept = q.que->push(10, record(q.log, "kept"));
  // One reference is the test's own, the other is the parameter kept in the unstarted coroutine's
  // frame.
  EXPECT_EQ(captured.use_count(), 2);
  // At priority 50 this task would run before "kept", so its absence from the log shows that it
  // was removed.
  doomed.reset();
  EXPECT_EQ(captured.use_count(), 1) << "the cancelled future was not dropped";
  EXPECT_EQ(q.que->waiting(), 1u);
  EXPECT_EQ(q.run_all(1), (std::vector<std::string>{"kept"}));
}

TEST(PrioTaskQue, DroppingTheHandleOfARunningTaskDoesNotStopIt) {
  Occupied q;
  // The holder is past the check in run_entry, so the cancelled flag set here is not read again.
  q.holder.reset();
  EXPECT_EQ(q.que->running(), 1u);
  EXPECT_EQ(q.run_all(0), std::vector<std::string>{});
  EXPECT_EQ(q.log->get().back(), "holder done");
}

TEST(PrioTaskQue, RunsAtMostMaxRunningAtOnce) {
  auto que = PrioTaskQue::create(3);
  auto log = std::make_shared<EventLog>();
  auto latch = std::make_shared<Latch>();
  std::vector<PrioTaskHandle> handles;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto job = [&](std::shared_ptr<Latch> l) -> Future<void> {
    const int now = inside.fetch_add(1) + 1;
    // Raises `most` to `now` unless it is already as high; a failed exchange reloads `seen`, so a
    // larger value from another thread ends the loop.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    LatchWait wait{l};
    co_await wait;
    inside.fetch_sub(1);
    done.fetch_add(1);
  };
  // Each task waits on its own latch so that the test releases them one by one.
  std::vector<std::shared_ptr<Latch>> latches;
  for (int i = 0; i < 8; ++i) {
    latches.push_back(std::make_shared<Latch>());
    handles.push_back(que->push(i, job(latches.back())));
  }
  // Priorities rise with `i`, so a started task may give way before its first poll and which three
  // get in can vary. Three inside still means 3 running and 8 - 3 = 5 waiting.
  ASSERT_TRUE(eventually([&] { return inside.load() == 3; }));
  EXPECT_EQ(que->running(), 3u);
  EXPECT_EQ(que->waiting(), 5u);
  // Latches of tasks still queued are opened too; those tasks find them open at their first poll
  // and do not suspend.
  for (auto& l : latches) l->release();
  ASSERT_TRUE(eventually([&] { return done.load() == 8 && que->running() == 0; }));
  EXPECT_EQ(most.load(), 3);
}

TEST(PrioTaskQue, HandleDebugTextNamesItsFields) {
  Occupied q;
  auto h = q.que->push(1, record(q.log, "x"));
  const std::string text = orblib::to_debug(h);
  EXPECT_TRUE(text.starts_with("PrioTaskHandle { inner: PrioTaskHandleInner { st: ")) << text;
  // Lets the holder finish; its suspended task would otherwise keep the queue alive.
  q.run_all(1);
}

TEST(PrioTaskQue, GlobalQueueIsOneObject) {
  EXPECT_EQ(PrioTaskQue::global().get(), PrioTaskQue::global().get());
  auto log = std::make_shared<EventLog>();
  // The handle is kept until the log entry appears, since dropping it before the first poll would
  // cancel the task.
  auto h = PrioTaskQue::global()->push(100, record(log, "ran"));
  ASSERT_TRUE(eventually([&] { return log->size() == 1; }));
}

}  // namespace
