#include "orblib/sync/tiny_lock_async.h"

#include <gtest/gtest.h>

#include <vector>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

TEST(TinyLockAsync, HeldLockYieldsToTheRuntimeAndResolvesOnceFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TinyLockRaw<int> lock(5);
  test_support::TestCx t;
  auto held = lock.lock();
  auto f = lock_async(lock);
  EXPECT_TRUE(f.poll(t.cx).is_pending());
  EXPECT_EQ(t.target.wakes(), 1);  // the yield asked to be polled again
  EXPECT_EQ(t.target.refs(), 1);   // and nothing holds a waker
  EXPECT_TRUE(f.poll(t.cx).is_pending());
  EXPECT_EQ(t.target.wakes(), 2);
  held.unlock();  // the unlock wakes nobody
  EXPECT_EQ(t.target.wakes(), 2);
  auto p = f.poll(t.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(*p.value(), 5);
  EXPECT_EQ(lock.locked(), 1);
  EXPECT_DEATH(f.poll(t.cx).is_ready(), "TinyLock::lock_async polled after it completed");
}

TEST(TinyLockAsync, TasksAndThreadsShareOneCounter) {
  TinyLockRaw<int64_t> lock;
  std::vector<Task<void>> ts;
  for (int i = 0; i < 8; ++i)
    ts.push_back(task::spawn([](TinyLockRaw<int64_t>* l) -> Future<void> {
      for (int k = 0; k < 2000; ++k) {
        auto take = lock_async(*l);
        auto g = co_await take;
        *g += 1;
      }
    }(&lock)));
  for (int k = 0; k < 2000; ++k) *lock.lock() += 1;
  block_on([](std::vector<Task<void>> ts) -> Future<void> {
    for (auto& t : ts) co_await t;
  }(std::move(ts)));
  EXPECT_EQ(lock.get_clone(), 9 * 2000);
}

}  // namespace
}  // namespace orblib
