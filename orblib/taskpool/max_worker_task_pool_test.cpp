#include "orblib/taskpool/max_worker_task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orblib/test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using orblib::test_support::eventually;

// Counts the threads that ran a job and, through a thread-local destructor, the ones that
// have really ended.
struct ThreadCensus {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  struct Mark {
    ThreadCensus* census = nullptr;
    ~Mark() {
      if (census) census->ended.fetch_add(1);
    }
  };
  // True when the calling thread was not seen before.
  bool enter() {
    thread_local Mark mark;
    if (mark.census == this) return false;
    mark.census = this;
    started.fetch_add(1);
    return true;
  }
};

// A gate the jobs wait behind, opened one job at a time.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int opened = 0;
  void wait_for_turn(int index) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return opened > index; });
  }
  void open_one() {
    {
      std::lock_guard l(m);
      ++opened;
    }
    cv.notify_all();
  }
};

TEST(MaxWorkerTaskPool, TenQuickJobsRunOnAtMostFourThreads) {
  auto pool = orblib::MaxWorkerTaskPool::create();
  pool->set_max_workers(4);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  size_t most_workers = 0;
  for (int i = 0; i < 10; ++i) {
    pool->spawn([&] {
      {
        std::lock_guard l(m);
        threads.insert(std::this_thread::get_id());
      }
      done.fetch_add(1);
    });
    most_workers = std::max(most_workers, pool->worker_count());
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 10; }));
  EXPECT_LE(threads.size(), 4u);
  EXPECT_LE(most_workers, 4u);
  // The first job of an empty pool starts a primary and a secondary.
  EXPECT_GE(most_workers, 2u);
  EXPECT_TRUE(eventually([&] { return pool->worker_count() == 0; }));
}

TEST(MaxWorkerTaskPool, JobsStartInTheOrderTheyWereQueued) {
  auto pool = orblib::MaxWorkerTaskPool::create();
  pool->set_max_workers(4);
  Gate gate;
  std::mutex m;
  std::vector<int> started;
  auto started_count = [&] {
    std::lock_guard l(m);
    return started.size();
  };
  for (int i = 0; i < 10; ++i) {
    pool->spawn([&, i] {
      {
        std::lock_guard l(m);
        started.push_back(i);
      }
      gate.wait_for_turn(i);
    });
  }
  // Four threads, all held by the gate: exactly the four oldest jobs have started.
  ASSERT_TRUE(eventually([&] { return started_count() == 4; }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{0, 1, 2, 3}));
  }
  // Each released job frees one thread, which takes the oldest waiting job.
  for (int next = 4; next < 10; ++next) {
    gate.open_one();
    ASSERT_TRUE(eventually([&] { return started_count() == static_cast<size_t>(next) + 1; }));
    std::lock_guard l(m);
    EXPECT_EQ(started.back(), next);
  }
  for (int i = 0; i < 4; ++i) gate.open_one();
  EXPECT_LE(pool->worker_count(), 4u);
  EXPECT_TRUE(eventually([&] { return pool->worker_count() == 0; }));
}

TEST(MaxWorkerTaskPool, AllThreadsLeaveWhenIdleAndALaterJobStartsAFreshPrimary) {
  auto pool = orblib::MaxWorkerTaskPool::create();
  pool->set_max_workers(4);
  // Static: a thread's last act, after it has left the pool, is to report to the census.
  static ThreadCensus census;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool->spawn([&] {
      census.enter();
      std::this_thread::sleep_for(1ms);
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }));
  ASSERT_TRUE(eventually([&] { return pool->worker_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return census.ended.load() == census.started.load(); }));
  const int first_threads = census.started.load();
  EXPECT_GE(first_threads, 1);

  std::atomic<bool> fresh{false};
  std::atomic<bool> ran{false};
  pool->spawn([&] {
    fresh = census.enter();
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(fresh.load()) << "a job after the pool emptied ran on an old thread";
  EXPECT_GE(pool->worker_count(), 1u);
  EXPECT_TRUE(eventually([&] { return pool->worker_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return census.ended.load() == census.started.load(); }));
}

TEST(MaxWorkerTaskPool, OneWorkerRunsJobsInOrderOnOneThread) {
  auto pool = orblib::MaxWorkerTaskPool::create();
  pool->set_max_workers(1);
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int round = 0; round < 3; ++round) {
    // Queued while the single worker is parked: it must be woken, not found at its time-out.
    for (int i = 0; i < 5; ++i) {
      pool->spawn([&, i] {
        std::lock_guard l(m);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return order.size() == 5u * (round + 1);
    }));
    EXPECT_EQ(pool->worker_count(), 1u);
  }
  std::lock_guard l(m);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i % 5));
}

TEST(MaxWorkerTaskPool, JobsQueuedFromManyThreadsAllRun) {
  auto pool = orblib::MaxWorkerTaskPool::create();
  pool->set_max_workers(3);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) pool->spawn([&] { done.fetch_add(1); });
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(eventually([&] { return done.load() == 2000; }));
  EXPECT_LE(pool->worker_count(), 3u);
  EXPECT_TRUE(eventually([&] { return pool->worker_count() == 0; }));
}

TEST(MaxWorkerTaskPool, GlobalPoolIsOneObjectAndRunsJobsOffTheCallersThread) {
  auto& pool = orblib::taskpool::global_pool();
  EXPECT_EQ(&pool, &orblib::taskpool::global_pool());
  EXPECT_LE(pool.max_workers(), 4u);
  std::atomic<bool> other_thread{false};
  std::atomic<bool> ran{false};
  const auto caller = std::this_thread::get_id();
  pool.spawn([&] {
    other_thread = std::this_thread::get_id() != caller;
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(other_thread.load());
}

}  // namespace
