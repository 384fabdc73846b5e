#include "orblib/sync/async_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orblib/common/debug_text.h"
#include "orblib/sync/que_notifier.h"
#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using test_support::TestCx;

TEST(QueNotifier, WakesOldestFirstAndCountsNotifyAll) {
  QueNotifier q;
  TestCx a, b, c;
  QueWaiter wa = q.register_waiter();
  QueWaiter wb = q.register_waiter();
  QueWaiter wc = q.register_waiter();
  EXPECT_TRUE(wa.poll(a.cx).is_pending());
  EXPECT_TRUE(wb.poll(b.cx).is_pending());
  EXPECT_TRUE(wc.poll(c.cx).is_pending());
  EXPECT_TRUE(q.notify_one());
  EXPECT_EQ(a.target.wakes(), 1);
  EXPECT_EQ(b.target.wakes(), 0);
  EXPECT_TRUE(wa.poll(a.cx).is_ready());
  EXPECT_TRUE(wb.poll(b.cx).is_pending());  // spurious poll: still waiting
  EXPECT_EQ(q.notify_all(), 2u);
  EXPECT_EQ(b.target.wakes(), 1);
  EXPECT_EQ(c.target.wakes(), 1);
  EXPECT_EQ(q.notify_all(), 0u);
}

TEST(QueNotifier, DepartedWaitersLeaveTheQueueAtOnce) {
  // Every time-out and every losing select branch drops a waiter that was never notified.
  QueNotifier q;
  TestCx a;
  auto live = q.register_waiter();
  for (int i = 0; i < 100000; ++i) {
    auto w = q.register_waiter();
    if (i % 2 == 0) {
      EXPECT_TRUE(w.poll(a.cx).is_pending());
    }
  }
  EXPECT_EQ(q.waiter_count(), 1u);
  EXPECT_EQ(q.queued_ids(), 1u);
  EXPECT_EQ(a.target.refs(), 1);  // no waker left behind
  // A moved waiter keeps its place: it is still the oldest.
  QueWaiter moved = std::move(live);
  auto later = q.register_waiter();
  TestCx b;
  EXPECT_TRUE(later.poll(b.cx).is_pending());
  EXPECT_TRUE(q.notify_one());
  EXPECT_EQ(b.target.wakes(), 0);
  EXPECT_TRUE(moved.poll(a.cx).is_ready());
  EXPECT_EQ(q.queued_ids(), 1u);
}

TEST(QueNotifier, NotifiedWaiterDroppedBeforePollHandsTheWakeUpOn) {
  QueNotifier q;
  TestCx b;
  auto wa = std::make_unique<QueWaiter>(q.register_waiter());  // notified before any poll
  QueWaiter wb = q.register_waiter();
  EXPECT_TRUE(wb.poll(b.cx).is_pending());
  EXPECT_TRUE(q.notify_one());
  EXPECT_EQ(b.target.wakes(), 0);
  wa.reset();
  EXPECT_EQ(b.target.wakes(), 1);
  EXPECT_TRUE(wb.poll(b.cx).is_ready());
  // With nobody left, a passed-on wake-up goes nowhere.
  auto wc = std::make_unique<QueWaiter>(q.register_waiter());
  EXPECT_TRUE(q.notify_one());
  wc.reset();
  EXPECT_EQ(q.waiter_count(), 0u);
}

TEST(QueNotifier, DroppedWaitingWaiterLeavesNoWaker) {
  QueNotifier q;
  TestCx a;
  {
    QueWaiter w = q.register_waiter();
    EXPECT_TRUE(w.poll(a.cx).is_pending());
    EXPECT_EQ(a.target.refs(), 2);
  }
  EXPECT_EQ(a.target.refs(), 1);
  EXPECT_FALSE(q.notify_one());
  EXPECT_EQ(to_debug(q), "QueNotifier { inner: .. }");
}

TEST(AsyncLock, WaitersGetTheLockOldestFirst) {
  AsyncLock<std::vector<int>> lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  TestCx cx[3];
  std::vector<AsyncLock<std::vector<int>>::LockFuture> futs;
  for (int i = 0; i < 3; ++i) futs.push_back(lock.lock());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(futs[i].poll(cx[i].cx).is_pending());
  held.reset();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cx[i].target.wakes(), 1) << i;
    for (int j = i + 1; j < 3; ++j) EXPECT_EQ(cx[j].target.wakes(), 0) << j;
    auto p = futs[i].poll(cx[i].cx);
    ASSERT_TRUE(p.is_ready());
    p.value()->push_back(i);
  }  // each guard released at the end of its turn wakes the next
  EXPECT_EQ(lock.get_mut_unlocked(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLock, NotifiedWaiterDroppedBeforePollPassesTheLockOn) {
  AsyncLock<int> lock;
  auto held = lock.try_lock();
  TestCx a, b;
  auto fa = std::make_unique<AsyncLock<int>::LockFuture>(lock.lock());
  auto fb = lock.lock();
  EXPECT_TRUE(fa->poll(a.cx).is_pending());
  EXPECT_TRUE(fb.poll(b.cx).is_pending());
  held.reset();  // wakes a
  EXPECT_EQ(a.target.wakes(), 1);
  fa.reset();  // a leaves without polling: b is woken instead
  EXPECT_EQ(b.target.wakes(), 1);
  EXPECT_TRUE(fb.poll(b.cx).is_ready());
}

TEST(AsyncLock, NotifiedWaiterDroppedWithNobodyBehindLeavesTheLockFree) {
  AsyncLock<int> lock;
  auto held = lock.try_lock();
  TestCx a;
  auto fa = std::make_unique<AsyncLock<int>::LockFuture>(lock.lock());
  EXPECT_TRUE(fa->poll(a.cx).is_pending());
  held.reset();
  fa.reset();
  EXPECT_FALSE(lock.is_locked());
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncLock, ContendedTasksAndThreadsCountExactly) {
  AsyncLock<int64_t> lock;
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  std::vector<Task<void>> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.push_back(task::spawn([](AsyncLock<int64_t>* l) -> Future<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto take = l->lock();
        auto g = co_await take;
        const int64_t v = *g;
        if (i % 7 == 0) {  // hold it across a suspension
          auto yield = task::yield_now();
          co_await yield;
        }
        *g = v + 1;
      }
    }(&lock)));
  std::thread blocking([&] {
    for (int i = 0; i < kRounds; ++i) *lock.lock_blocking() += 1;
  });
  block_on([](std::vector<Task<void>> ts) -> Future<void> {
    for (auto& t : ts) co_await t;
  }(std::move(tasks)));
  blocking.join();
  EXPECT_EQ(*lock.lock_blocking(), int64_t{kTasks + 1} * kRounds);
}

}  // namespace
}  // namespace orblib
