// Cost of TaskEvent::send with no listener (which must not allocate: the allocations per
// send are counted and reported) and with eight accept-all listeners.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "orblib/event/task_event.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Inlined into the benchmark registrations, g++ takes this malloc/free pair for a
// mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

struct Payload {
  uint64_t a = 0, b = 0, c = 0;
};

void BM_SendNoListener(benchmark::State& state) {
  auto ev = orblib::TaskEvent<Payload>::create();
  const uint64_t before = g_allocations.load();
  uint64_t i = 0;
  for (auto _ : state) ev->send(Payload{++i, 0, 0});
  state.counters["allocs_per_send"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendNoListener);

void BM_SendEightListeners(benchmark::State& state) {
  auto ev = orblib::TaskEvent<Payload>::create();
  std::vector<orblib::TaskEventRegistration<Payload>> regs;
  uint64_t sink = 0;
  for (int k = 0; k < 8; ++k) {
    auto token = orblib::make_listener_token();
    ev->lock_listeners()->listeners.insert(
        token, orblib::task_event_listener<Payload>([&sink](const Payload& p) { sink += p.a; }));
    regs.emplace_back(ev, token);
  }
  const uint64_t before = g_allocations.load();
  uint64_t i = 0;
  for (auto _ : state) ev->send(Payload{++i, 0, 0});
  benchmark::DoNotOptimize(sink);
  state.counters["allocs_per_send"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendEightListeners);

}  // namespace

BENCHMARK_MAIN();
