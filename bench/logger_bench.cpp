// Cost of a disabled log statement, of an enabled one written to /dev/null, and of an
// uncontended tiny lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "orblib/macros/logger.h"
#include "orblib/macros/logger_line.h"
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

// The line alone, without the write to the file descriptor.
void BM_LogLineFormat(benchmark::State& state) {
  orblib::logger::Record r{
      orblib::logger::Level::Warn, "bench::logger", "bench::logger", __FILE__, 1,
      "value 12345 and text"};
  for (auto _ : state) {
    fmt::memory_buffer out;
    orblib::logger::detail::format_line_into(out, r, 1714552200125, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogLineFormat);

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
