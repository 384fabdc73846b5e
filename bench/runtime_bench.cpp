// The async runtime: spawn + await round trips, AsyncLock uncontended and 8-way contended,
// channel throughput, heap allocations per await of a finished Task, and a wait that times
// out over and over (the memory it leaves behind). Allocations and live heap bytes are
// counted by replacing the global allocation functions in this program.

// The replaced allocation functions below pair malloc with free, which g++ 12 cannot see
// through once a new-expression is inlined next to its delete (a -Wmismatched-new-delete
// false positive, reported inside the standard headers, hence before the includes).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "orblib/sync/async_channel.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/que_notifier.h"
#include "orblib/task/block_on.h"
#include "orblib/task/combinators.h"
#include "orblib/task/task.h"
#include "orblib/task/timer.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<int64_t> g_live_bytes{0};

void count_free(void* p) {
  if (p)
    g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) {
    g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  count_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  count_free(p);
}

namespace orblib {
namespace {

class NoopWaker final : public WakeTarget {
 public:
  void wake_by_ref() noexcept override {}
  void retain() noexcept override {}
  void release() noexcept override {}
};

Future<int> trivial(int v) {
  co_return v;
}

Future<void> spawn_await_loop(benchmark::State* st) {
  int64_t sum = 0;
  for (auto _ : *st) {
    auto t = task::spawn(trivial(1));
    sum += co_await t;
  }
  benchmark::DoNotOptimize(sum);
}

void BM_SpawnAwaitRoundTrip(benchmark::State& state) {
  block_on(spawn_await_loop(&state));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnAwaitRoundTrip)->UseRealTime();

// The same round trip from a task on a worker thread (the common case: tasks spawning
// tasks), so no thread outside the runtime has to be woken per iteration.
void BM_SpawnAwaitFromTask(benchmark::State& state) {
  block_on(into_future(task::spawn(spawn_await_loop(&state))));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnAwaitFromTask)->UseRealTime();

void BM_AsyncLockUncontended(benchmark::State& state) {
  AsyncLock<int64_t> lock;
  NoopWaker target;
  Waker w = Waker::adopt(&target);
  Context cx(w);
  for (auto _ : state) {
    auto f = lock.lock();
    auto g = f.poll(cx);
    *g.value() += 1;
  }
  w.leak();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncLockUncontended);

void BM_AsyncLockContended8(benchmark::State& state) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    AsyncLock<int64_t> lock;
    std::vector<Task<void>> ts;
    for (int t = 0; t < kTasks; ++t)
      ts.push_back(task::spawn([](AsyncLock<int64_t>* l) -> Future<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto take = l->lock();
          auto g = co_await take;
          *g += 1;
        }
      }(&lock)));
    block_on([](std::vector<Task<void>> ts) -> Future<void> {
      for (auto& t : ts) co_await t;
    }(std::move(ts)));
    benchmark::DoNotOptimize(lock.get_mut_unlocked());
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kRounds);
}
BENCHMARK(BM_AsyncLockContended8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChannelThroughput(benchmark::State& state) {
  constexpr int kItems = 100000;
  for (auto _ : state) {
    auto [tx, rx] = async_channel<int>(1024);
    auto producer = task::spawn([](AsyncSender<int> tx) -> Future<void> {
      for (int i = 0; i < kItems; ++i) {
        auto send = tx.send(i);
        co_await send;
      }
    }(std::move(tx)));
    int64_t sum = block_on([](AsyncReceiver<int> rx) -> Future<int64_t> {
      int64_t s = 0;
      for (;;) {
        auto recv = rx.recv();
        auto v = co_await recv;
        if (!v) break;
        s += *v;
      }
      co_return s;
    }(std::move(rx)));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AllocationsPerAwaitOfFinishedTask(benchmark::State& state) {
  constexpr int kTasks = 1000;
  uint64_t allocs = 0;
  uint64_t awaits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Task<int>> ts;
    ts.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) ts.push_back(task::spawn(trivial(i)));
    for (auto& t : ts)
      while (!t.is_finished()) std::this_thread::yield();
    auto driver = [](std::vector<Task<int>>* ts, uint64_t* allocs) -> Future<int64_t> {
      int64_t s = 0;
      const uint64_t before = g_allocs.load(std::memory_order_relaxed);
      for (auto& t : *ts) s += co_await t;
      *allocs += g_allocs.load(std::memory_order_relaxed) - before;
      co_return s;
    }(&ts, &allocs);
    state.ResumeTiming();
    benchmark::DoNotOptimize(block_on(std::move(driver)));
    awaits += kTasks;
  }
  state.counters["allocs_per_await"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(awaits));
}
BENCHMARK(BM_AllocationsPerAwaitOfFinishedTask)->Iterations(200);

// A wait that loses to a time-out, over and over (a poll loop with a deadline, a losing
// select branch): one waiter stays registered throughout. What a departed waiter leaves
// behind shows as queued ids above the live waiters and as heap growth.
void BM_WaitTimeoutLoop(benchmark::State& state) {
  QueNotifier q;
  auto live = q.register_waiter();
  const int64_t bytes_before = g_live_bytes.load();
  block_on([](benchmark::State* st, QueNotifier q) -> Future<void> {
    for (auto _ : *st) {
      auto w = q.register_waiter();
      auto s = select(std::move(w), task::sleep_for(std::chrono::nanoseconds(0)));
      auto r = co_await s;
      benchmark::DoNotOptimize(r);
    }
  }(&state, q));
  state.counters["ids_queued"] = static_cast<double>(q.queued_ids());
  state.counters["live_waiters"] = static_cast<double>(q.waiter_count());
  state.counters["heap_growth_bytes"] = static_cast<double>(g_live_bytes.load() - bytes_before);
}
BENCHMARK(BM_WaitTimeoutLoop)->Iterations(100000);

}  // namespace
}  // namespace orblib

BENCHMARK_MAIN();
