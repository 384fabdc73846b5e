// HybridVec push and iteration while inline and after the spill, next to std::vector;
// fast-cache lookups (hits with promotion, misses) next to std::unordered_map.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "orblib/utils/array_utils/hybrid_vec.h"
#include "orblib/utils/fast_cache/fast_cache_core.h"

namespace {

// Builds a fresh list of state.range(0) u32 per iteration; 16 and fewer stay inline.
void BM_HybridVecPush(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    orblib::HybridVec<uint32_t, 16> v;
    for (uint32_t i = 0; i < n; ++i) v.push(i);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HybridVecPush)->Arg(4)->Arg(16)->Arg(17)->Arg(64);

void BM_StdVectorPush(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdVectorPush)->Arg(4)->Arg(16)->Arg(17)->Arg(64);

template <class List>
void sum_loop(benchmark::State& state, const List& v, size_t n) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_HybridVecIterate(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  orblib::HybridVec<uint32_t, 16> v;
  for (uint32_t i = 0; i < n; ++i) v.push(i);
  state.SetLabel(v.is_inline() ? "inline" : "heap");
  sum_loop(state, v, n);
}
BENCHMARK(BM_HybridVecIterate)->Arg(16)->Arg(64);

void BM_StdVectorIterate(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  sum_loop(state, v, n);
}
BENCHMARK(BM_StdVectorIterate)->Arg(16)->Arg(64);

// Keys of cached widths: quantised half pixels, spread like a layout's probes.
std::vector<uint64_t> probe_keys(size_t n, size_t count) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(count);
  for (auto& k : keys) k = 400 + rng() % n;
  return keys;
}

// Hits over a cache of state.range(0) entries; each hit promotes its entry.
void BM_FastCacheHit(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  orblib::FastCacheCore<uint64_t, std::pair<float, float>> cache(n);
  for (size_t i = 0; i < n; ++i) cache.store(400 + i, {float(i), 1.0f});
  const auto keys = probe_keys(n, 4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(keys[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FastCacheHit)->Arg(16)->Arg(256)->Arg(4096);

void BM_FastCacheMiss(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  orblib::FastCacheCore<uint64_t, std::pair<float, float>> cache(n);
  for (size_t i = 0; i < n; ++i) cache.store(400 + i, {float(i), 1.0f});
  uint64_t k = 1'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(k++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FastCacheMiss)->Arg(16)->Arg(256)->Arg(4096);

// The same hits on a plain hash map (no recency kept), as a floor.
void BM_UnorderedMapHit(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::unordered_map<uint64_t, std::pair<float, float>> map;
  for (size_t i = 0; i < n; ++i) map[400 + i] = {float(i), 1.0f};
  const auto keys = probe_keys(n, 4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapHit)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
