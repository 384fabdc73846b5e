// Job throughput of the worker-thread pool (4 workers, as the system runs it) with one and
// with eight producer threads queueing tiny jobs; items/s is jobs/s over all producers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "orblib/taskpool/max_worker_task_pool.h"

namespace {

constexpr int kBatch = 1000;

void BM_PoolJobs(benchmark::State& state) {
  auto& pool = orblib::taskpool::global_pool();
  if (state.thread_index() == 0) pool.set_max_workers(4);
  std::atomic<int> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) {
      pool.spawn([&done] { done.fetch_add(1, std::memory_order_release); });
    }
    while (done.load(std::memory_order_acquire) != kBatch) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolJobs)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
