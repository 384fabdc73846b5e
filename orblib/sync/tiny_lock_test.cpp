#include "orblib/sync/tiny_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orblib/sync/hybrid_spin_lock.h"

namespace {

TEST(TinyLock, TwoThreadsIncrementingAMillionTimesEachLoseNothing) {
  orblib::TinyLockRaw<uint64_t> counter;
  constexpr int kEach = 1'000'000;
  auto work = [&] {
    for (int i = 0; i < kEach; ++i) ++*counter.lock();
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter.get_clone(), 2u * kEach);
}

TEST(TinyLock, WordVariantHasTheSameProtocol) {
  orblib::TinyLockWord<std::vector<int>> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10'000; ++i) list.lock()->push_back(t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.get_clone().size(), 40'000u);
}

TEST(TinyLock, BackoffYieldsOnEveryEighthFailure) {
  struct Case {
    uint32_t failures;
    int yields;
  } cases[] = {{1, 0}, {7, 0}, {8, 1}, {15, 1}, {16, 2}, {64, 8}};
  for (const auto& c : cases) {
    uint32_t counter = 0;
    int yields = 0;
    for (uint32_t i = 0; i < c.failures; ++i) orblib::tiny_lock_backoff(counter, [&] { ++yields; });
    EXPECT_EQ(yields, c.yields) << c.failures << " failures";
  }
}

TEST(TinyLock, GuardReleasesAndTryLockSeesTheHolder) {
  orblib::TinyLockRaw<int> l(5);
  {
    auto g = l.lock();
    EXPECT_EQ(l.locked(), 1);
    EXPECT_FALSE(l.try_lock().has_value());
    *g = 6;
  }
  EXPECT_EQ(l.locked(), 0);
  EXPECT_EQ(l.replace(9), 6);
  EXPECT_EQ(l.get_clone(), 9);
}

TEST(TinyLock, DebugFormHidesTheData) {
  orblib::TinyLockRaw<int> l(5);
  EXPECT_EQ(orblib::to_debug(l), "TinyLockRaw { locked: 0, re: (), data: .. }");
  auto g = l.lock();
  EXPECT_EQ(orblib::to_debug(l), "TinyLockRaw { locked: 1, re: (), data: .. }");
}

// Holds the lock, then acquires it again through a pause hook that releases it after
// `release_after` pauses; returns the spin value afterwards.
uint16_t contended_acquire(orblib::HybridSpinLock& lock, int release_after, int* pauses_out) {
  lock.lock();
  int pauses = 0;
  lock.lock_with([&] {
    if (++pauses == release_after) lock.unlock();
  });
  lock.unlock();
  if (pauses_out) *pauses_out = pauses;
  return lock.spin();
}

TEST(HybridSpinLock, SpinAdaptsToHalfOfWhatTheLastWaitSpent) {
  orblib::HybridSpinLock lock;
  lock.lock();
  lock.unlock();
  EXPECT_EQ(lock.spin(), 5) << "an uncontended lock leaves spin alone";

  int pauses = 0;
  // Chunks of 5: released during the 8th chunk, so 40 pauses are spent.
  EXPECT_EQ(contended_acquire(lock, 36, &pauses), 20);
  EXPECT_EQ(pauses, 40);
}

TEST(HybridSpinLock, SmallSpinIsRaisedToChunksOfTwo) {
  orblib::HybridSpinLock lock;
  EXPECT_EQ(contended_acquire(lock, 1, nullptr), 2);  // one chunk of 5 -> spin 2
  EXPECT_EQ(contended_acquire(lock, 5, nullptr), 3);  // chunks of 2, three of them: 6 -> 3
  int pauses = 0;
  EXPECT_EQ(contended_acquire(lock, 1, &pauses), 1);  // one chunk of 3 -> spin 1
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(contended_acquire(lock, 1, &pauses), 1);  // spin 1 pauses in chunks of 2
  EXPECT_EQ(pauses, 2);
}

TEST(HybridSpinLock, ExcludesUnderRealContention) {
  orblib::HybridSpinLock lock;
  uint64_t value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000; ++i) {
        lock.lock();
        ++value;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 400'000u);
}

}  // namespace
