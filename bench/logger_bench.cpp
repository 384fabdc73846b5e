// Cost of a disabled log statement, of an enabled one written to /dev/null, and of an
// uncontended tiny lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"

namespace {

constexpr std::string_view kLogTarget = "bench::logger";

void BM_LogDisabled(benchmark::State& state) {
  int v = 0;
  for (auto _ : state) {
    ORB_DEBUG("value {} and {}", v, "text");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LogDisabled);

void BM_LogEnabledToDevNull(benchmark::State& state) {
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  int v = 0;
  for (auto _ : state) {
    ORB_WARN("value {} and {}", ++v, "text");
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_LogEnabledToDevNull);

void BM_TinyLockUncontended(benchmark::State& state) {
  orblib::TinyLockRaw<uint64_t> lock;
  for (auto _ : state) {
    ++*lock.lock();
  }
  benchmark::DoNotOptimize(lock.get_clone());
}
BENCHMARK(BM_TinyLockUncontended);

}  // namespace

BENCHMARK_MAIN();
