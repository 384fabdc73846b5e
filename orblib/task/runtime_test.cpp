#include "orblib/task/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/test_waker.h"

namespace orblib {
namespace {

using namespace std::chrono_literals;

Future<int> add_after_yield(int a, int b) {
  auto yield = task::yield_now();
  co_await yield;
  co_return a + b;
}

Future<int> nested() {
  auto first = add_after_yield(1, 2);
  int x = co_await first;
  auto second = add_after_yield(x, 10);
  int y = co_await second;
  co_return y;
}

Future<int> spawn_nested() {
  auto t = task::spawn(nested());
  const int v = co_await t;
  co_return v;
}

Future<void> pause(std::chrono::microseconds d) {
  auto s = task::sleep_for(d);
  co_await s;
}

TEST(Runtime, SpawnAndAwaitNestedFutures) {
  EXPECT_EQ(block_on(nested()), 13);
  EXPECT_EQ(block_on(spawn_nested()), 13);
}

Future<int> one_at_once(int i) {
  co_return i & 1;
}

Future<long> sum_of_many_awaits(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    auto f = one_at_once(i);
    const int v = co_await f;
    sum += v;
  }
  co_return sum;
}

// Unoptimised builds do not turn a coroutine-to-coroutine transfer into a tail call; a
// million awaits that finish at once must still run in constant stack.
TEST(Runtime, AwaitsThatFinishAtOnceKeepTheStackFlat) {
  EXPECT_EQ(block_on(sum_of_many_awaits(1'000'000)), 500'000);
  EXPECT_EQ(block_on(nested()), 13);  // a child that parks still resumes its parent
}

TEST(Runtime, AwaitingAFinishedFutureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on([]() -> Future<int> {
                 auto f = add_after_yield(1, 1);
                 const int a = co_await f;
                 const int b = co_await f;  // resumes a coroutine at its final suspend
                 co_return a + b;
               }()),
               "awaiting a future that already completed");
}

TEST(Runtime, BlockOnFromAWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on([]() -> Future<int> {
                 auto t = task::spawn([]() -> Future<int> { co_return block_on(nested()); }());
                 const int v = co_await t;
                 co_return v;
               }()),
               "block_on called on a runtime worker thread");
}

TEST(Runtime, YieldNowIsReadyOnSecondPoll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TestCx t;
  YieldNow y = task::yield_now();
  EXPECT_TRUE(y.poll(t.cx).is_pending());
  EXPECT_EQ(t.target.wakes(), 1);  // asked to be polled again
  EXPECT_TRUE(y.poll(t.cx).is_ready());
  EXPECT_DEATH(y.poll(t.cx).is_ready(), "yield_now polled after it completed");
}

TEST(Runtime, DroppedTaskRunsToItsEnd) {
  struct Probe {
    std::atomic<int> steps{0};
    std::atomic<bool> output_dropped{false};
  };
  auto probe = std::make_shared<Probe>();
  struct Output {
    std::shared_ptr<Probe> p;
    ~Output() {
      if (p) p->output_dropped = true;
    }
    Output(std::shared_ptr<Probe> q) : p(std::move(q)) {}
    Output(Output&& o) noexcept : p(std::move(o.p)) {}
  };
  {
    auto t = task::spawn([](std::shared_ptr<Probe> p) -> Future<Output> {
      for (int i = 0; i < 5; ++i) {
        auto s = task::sleep_for(1ms);
        co_await s;
        p->steps += 1;
      }
      co_return Output(p);
    }(probe));
  }  // dropped while its future is still pending
  block_on([](std::shared_ptr<Probe> p) -> Future<void> {
    while (!p->output_dropped) {
      auto s = task::sleep_for(1ms);
      co_await s;
    }
  }(probe));
  EXPECT_EQ(probe->steps, 5);
}

TEST(Runtime, ManyTasksFromManyThreads) {
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Task<int>> tasks;
      for (int i = 0; i < 200; ++i) tasks.push_back(task::spawn(add_after_yield(i, 1)));
      block_on([](std::vector<Task<int>> ts, std::atomic<int>* s) -> Future<void> {
        for (auto& x : ts) *s += co_await x;
      }(std::move(tasks), &sum));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sum, 4 * (199 * 200 / 2 + 200));
}

TEST(Runtime, AwaitingAFinishedTaskTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t = task::spawn(add_after_yield(2, 3));
  EXPECT_EQ(block_on_leaf(t), 5);
  EXPECT_DEATH(block_on_leaf(t), "task output polled after it was taken");
}

TEST(Runtime, BudgetPendingWakesItself) {
  test_support::TestCx t;
  auto task = task::spawn(add_after_yield(1, 1));
  while (!task.is_finished()) std::this_thread::yield();
  task::detail::t_budget = 0;
  EXPECT_TRUE(task.poll(t.cx).is_pending());
  EXPECT_EQ(t.target.wakes(), 1);
  task::detail::t_budget = -1;
  auto p = task.poll(t.cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.take(), 2);
}

TEST(Runtime, SpawnBlockingReturnsItsResult) {
  auto v = block_on([]() -> Future<std::string> {
    auto a = task::spawn_blocking([] { return std::string("from a blocking thread"); });
    auto b = task::spawn_blocking([] {});
    co_await b;
    auto v = co_await a;
    co_return v;
  }());
  EXPECT_EQ(v, "from a blocking thread");
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  const auto start = task::Clock::now();
  block_on(pause(5ms));
  EXPECT_GE(task::Clock::now() - start, 5ms);
  // Timers with mixed deadlines all fire.
  std::vector<Task<int>> ts;
  for (int i = 0; i < 20; ++i)
    ts.push_back(task::spawn([](int i) -> Future<int> {
      auto s = task::sleep_for(std::chrono::microseconds(100 * (20 - i)));
      co_await s;
      co_return i;
    }(i)));
  int sum = block_on([](std::vector<Task<int>> ts) -> Future<int> {
    int s = 0;
    for (auto& t : ts) s += co_await t;
    co_return s;
  }(std::move(ts)));
  EXPECT_EQ(sum, 190);
}

TEST(Runtime, DroppedSleepIsNotWoken) {
  task::global_runtime();
  test_support::TestCx t;
  {
    auto s = task::sleep_for(30ms);
    EXPECT_TRUE(s.poll(t.cx).is_pending());
    EXPECT_EQ(t.target.refs(), 2);  // the timer holds a clone
  }
  EXPECT_EQ(t.target.refs(), 1);  // dropped with the sleep
  block_on(pause(40ms));
  EXPECT_EQ(t.target.wakes(), 0);
}

TEST(Runtime, DroppedSleepsLeaveTheTimerHeap) {
  auto& reactor = task::global_runtime().reactor();
  test_support::TestCx t;
  const size_t before = reactor.timer_count();
  for (int i = 0; i < 10000; ++i) {
    auto s = task::sleep_for(1h);
    EXPECT_TRUE(s.poll(t.cx).is_pending());
  }
  // Reassigning an armed sleep cancels the one it replaces.
  auto kept = task::sleep_for(1h);
  EXPECT_TRUE(kept.poll(t.cx).is_pending());
  for (int i = 0; i < 1000; ++i) {
    kept = task::sleep_for(1h);
    EXPECT_TRUE(kept.poll(t.cx).is_pending());
  }
  EXPECT_EQ(t.target.refs(), 2);  // only `kept` holds a waker
  EXPECT_LT(reactor.timer_count(), before + 200);
}

// Runs `body` in a freshly executed copy of the test program (so the runtime is not built
// yet); what it wrote to standard output comes back on standard error for the matcher.
template <class F>
[[noreturn]] void fresh_process_body(F body) {
  test_support::StdoutCapture cap;
  const int code = body();
  const std::string out = cap.take();
  fprintf(stderr, "%s", out.c_str());
  fflush(stderr);
  _exit(code);
}

#define EXPECT_IN_FRESH_PROCESS(body, stderr_regex)                                    \
  do {                                                                                 \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                    \
    EXPECT_EXIT(fresh_process_body(body), ::testing::ExitedWithCode(0), stderr_regex); \
  } while (0)

TEST(RuntimeSettings, DefaultsAndLateSetterWarnOnce) {
  EXPECT_IN_FRESH_PROCESS(
      [] {
        const size_t phys = task::physical_core_count();
        const size_t online = task::online_processor_count();
        const size_t want_workers = std::max<size_t>(phys ? phys : online, 2);
        if (task::global_runtime().worker_count() != want_workers) return 2;
        if (task::global_runtime().max_blocking_threads() != std::max<size_t>(online, 4)) return 3;
        task::set_async_worker_count(7);
        if (task::global_runtime().worker_count() != want_workers) return 4;
        if (block_on(add_after_yield(2, 2)) != 4) return 5;
        return 0;
      },
      "^[^\n]*WARN  \\[orblib::task::task\\] Try to set_async_worker_count after runtime "
      "already built\n$");
}

TEST(RuntimeSettings, SettersBeforeTheBuildAreUsed) {
  EXPECT_IN_FRESH_PROCESS(
      [] {
        task::set_async_worker_count(3);
        task::set_max_blocking_threads(5);
        auto& rt = task::global_runtime();
        if (rt.worker_count() != 3 || rt.max_blocking_threads() != 5) return 2;
        task::set_max_blocking_threads(1);
        if (rt.max_blocking_threads() != 5) return 3;
        return 0;
      },
      "Try to set_max_blocking_threads after runtime already built");
}

TEST(RuntimeSettings, ZeroCountsEndTheProgramAtTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        task::set_async_worker_count(0);
        task::global_runtime();
      },
      "Worker threads cannot be set to 0");
  EXPECT_DEATH(
      {
        task::set_max_blocking_threads(0);
        task::global_runtime();
      },
      "Max blocking threads cannot be set to 0");
}

TEST(RuntimeSettings, ConcurrentFirstUseBuildsOnce) {
  EXPECT_IN_FRESH_PROCESS(
      [] {
        std::vector<std::thread> ths;
        std::vector<task::Runtime*> seen(8);
        std::atomic<bool> go{false};
        for (int i = 0; i < 8; ++i)
          ths.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &task::global_runtime();
            block_on(spawn_nested());
          });
        go = true;
        for (auto& t : ths) t.join();
        for (auto* p : seen)
          if (p != seen[0]) return 2;
        return 0;
      },
      "");
}

TEST(RuntimeSettings, PhysicalCoresCountDistinctPackageCorePairs) {
  const auto root =
      std::filesystem::temp_directory_path() / ("orb_cpu_topology_" + std::to_string(::getpid()));
  auto cpu = [&](int n, int package, int core) {
    auto dir = root / ("cpu" + std::to_string(n)) / "topology";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "physical_package_id") << package << "\n";
    std::ofstream(dir / "core_id") << core << "\n";
  };
  cpu(0, 0, 0);
  cpu(1, 0, 0);  // hyper-thread sibling of cpu0
  cpu(2, 0, 1);
  cpu(3, 1, 0);  // same core id on another package
  std::filesystem::create_directories(root / "cpufreq");
  EXPECT_EQ(task::physical_core_count_at(root.c_str()), 3u);
  EXPECT_EQ(task::physical_core_count_at((root / "missing").c_str()), 0u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace orblib
