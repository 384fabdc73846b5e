#include "orblib/sync/async_rw_lock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using test_support::TestCx;
using Lock = AsyncRwLock<int>;

TEST(AsyncRwLock, ReadersArrivingWhileReadHeldGetInDespiteAWaitingWriter) {
  Lock lock;
  TestCx r1, r2, r3, w;
  auto f1 = lock.read();
  auto f2 = lock.read();
  auto g1 = f1.poll(r1.cx);
  auto g2 = f2.poll(r2.cx);
  ASSERT_TRUE(g1.is_ready() && g2.is_ready());
  auto fw = lock.write();
  EXPECT_TRUE(fw.poll(w.cx).is_pending());
  auto f3 = lock.read();
  auto g3 = f3.poll(r3.cx);
  ASSERT_TRUE(g3.is_ready());
  EXPECT_EQ(lock.state(), 3);
  g1 = kPending;
  g2 = kPending;
  EXPECT_EQ(w.target.wakes(), 0);
  g3 = kPending;  // the last reader hands the lock to the writer
  EXPECT_EQ(w.target.wakes(), 1);
  EXPECT_EQ(lock.state(), -1);
  auto gw = fw.poll(w.cx);
  ASSERT_TRUE(gw.is_ready());
  gw = kPending;
  EXPECT_EQ(lock.state(), 0);
}

TEST(AsyncRwLock, WriterReleaseAdmitsAllWaitingReadersBeforeTheNextWriter) {
  Lock lock;
  TestCx w1, r1, r2, w2;
  auto fw1 = lock.write();
  auto gw1 = fw1.poll(w1.cx);
  ASSERT_TRUE(gw1.is_ready());
  auto fr1 = lock.read();
  auto fw2 = lock.write();
  auto fr2 = lock.read();
  EXPECT_TRUE(fr1.poll(r1.cx).is_pending());
  EXPECT_TRUE(fw2.poll(w2.cx).is_pending());
  EXPECT_TRUE(fr2.poll(r2.cx).is_pending());
  gw1 = kPending;
  EXPECT_EQ(lock.state(), 2);
  EXPECT_EQ(r1.target.wakes(), 1);
  EXPECT_EQ(r2.target.wakes(), 1);
  EXPECT_EQ(w2.target.wakes(), 0);
  auto g1 = fr1.poll(r1.cx);
  auto g2 = fr2.poll(r2.cx);
  ASSERT_TRUE(g1.is_ready() && g2.is_ready());
  g1 = kPending;
  EXPECT_EQ(w2.target.wakes(), 0);
  g2 = kPending;
  EXPECT_EQ(w2.target.wakes(), 1);
  EXPECT_TRUE(fw2.poll(w2.cx).is_ready());
}

// A waiter dropped after the lock was handed to it, before it polled.
TEST(AsyncRwLock, DroppedHandedOverWaiterPassesItsShareOn) {
  struct Case {
    const char* name;
    bool dropped_is_writer;
    bool another_waiter;
  };
  for (const Case c :
       {Case{"reader, next reader", false, true}, Case{"reader, nobody behind", false, false},
        Case{"writer, next writer", true, true}, Case{"writer, nobody behind", true, false}}) {
    SCOPED_TRACE(c.name);
    Lock lock;
    TestCx holder, dropped, next;
    // A reader blocks writers, a writer blocks readers.
    std::optional<Poll<Lock::ReadGuard>> rg;
    std::optional<Poll<Lock::WriteGuard>> wg;
    auto fr = lock.read();
    auto fw = lock.write();
    if (c.dropped_is_writer) {
      rg.emplace(fr.poll(holder.cx));
    } else {
      wg.emplace(fw.poll(holder.cx));
    }
    std::unique_ptr<Lock::ReadFuture> dr;
    std::unique_ptr<Lock::WriteFuture> dw;
    std::optional<Lock::ReadFuture> nr;
    std::optional<Lock::WriteFuture> nw;
    if (c.dropped_is_writer) {
      dw = std::make_unique<Lock::WriteFuture>(lock.write());
      EXPECT_TRUE(dw->poll(dropped.cx).is_pending());
      if (c.another_waiter) {
        nw.emplace(lock.write());
        EXPECT_TRUE(nw->poll(next.cx).is_pending());
      }
      rg.reset();  // hands the lock to the dropped writer
    } else {
      dr = std::make_unique<Lock::ReadFuture>(lock.read());
      EXPECT_TRUE(dr->poll(dropped.cx).is_pending());
      if (c.another_waiter) {
        nr.emplace(lock.read());
        EXPECT_TRUE(nr->poll(next.cx).is_pending());
      }
      wg.reset();  // hands a read share to every waiting reader
    }
    dr.reset();
    dw.reset();
    if (c.another_waiter) {
      EXPECT_GE(next.target.wakes(), 1);
      if (c.dropped_is_writer) {
        auto g = nw->poll(next.cx);
        ASSERT_TRUE(g.is_ready());
        EXPECT_EQ(lock.state(), -1);
      } else {
        auto g = nr->poll(next.cx);
        ASSERT_TRUE(g.is_ready());
        EXPECT_EQ(lock.state(), 1);
      }
    }
    EXPECT_EQ(lock.state(), 0);  // nothing left held
    TestCx after;
    auto fa = lock.write();
    EXPECT_TRUE(fa.poll(after.cx).is_ready());
  }
}

TEST(AsyncRwLock, ConcurrentReadersAndWritersKeepTheValueConsistent) {
  AsyncRwLock<std::pair<int64_t, int64_t>> lock;  // both halves always equal
  std::vector<Task<int64_t>> tasks;
  for (int t = 0; t < 12; ++t)
    tasks.push_back(task::spawn(
        [](AsyncRwLock<std::pair<int64_t, int64_t>>* l, bool writer) -> Future<int64_t> {
          int64_t bad = 0;
          for (int i = 0; i < 200; ++i) {
            if (writer) {
              auto take = l->write();
              auto g = co_await take;
              g->first += 1;
              auto yield = task::yield_now();
              co_await yield;
              g->second += 1;
            } else {
              auto take = l->read();
              auto g = co_await take;
              if (g->first != g->second) ++bad;
            }
          }
          co_return bad;
        }(&lock, t % 3 == 0)));
  int64_t bad = block_on([](std::vector<Task<int64_t>> ts) -> Future<int64_t> {
    int64_t n = 0;
    for (auto& t : ts) n += co_await t;
    co_return n;
  }(std::move(tasks)));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(lock.get_mut_unlocked().first, 4 * 200);
  EXPECT_EQ(lock.state(), 0);
}

}  // namespace
}  // namespace orblib
