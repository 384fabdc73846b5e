// Point lookups on a 50,000-pair column store, and the store's size per pair next to the
// raw "key<TAB>value" text, for the uncompressed and compressed settings.
#include <benchmark/benchmark.h>

#include <random>
#include <set>

#include "orblib/storage/column.h"
#include "orblib/storage/column_writer.h"
#include "orblib/task/block_on.h"

namespace {

using orblib::CompressMethod;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pronunciation-like data: short keys with one to three short values each.
const Pairs& pairs() {
  static const Pairs kPairs = [] {
    static const char* syll[] = {"zhong", "guo", "ren", "min", "a",  "lü", "xi", "an",
                                 "shi",   "jie", "hao", "ma",  "de", "le", "yi", "er"};
    std::mt19937 rng(21);
    std::set<std::pair<std::string, std::string>> set;
    while (set.size() < 50'000) {
      const uint32_t cp = 0x4E00 + rng() % 0x5200;  // a CJK ideograph
      std::string k;
      k += static_cast<char>(0xE0 | (cp >> 12));
      k += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      k += static_cast<char>(0x80 | (cp & 0x3F));
      set.emplace(k, std::string(syll[rng() % 16]) + syll[rng() % 16]);
    }
    return Pairs(set.begin(), set.end());
  }();
  return kPairs;
}

void BM_ColumnLookup(benchmark::State& state, CompressMethod method) {
  const Pairs& items = pairs();
  orblib::ColumnWriteOptions opts{{method, 3}, {method, 3}, 32, 32};
  auto area = orblib::write_column(items, opts).value();
  const auto bytes = orblib::encode_column_store(area);
  auto store = orblib::ColumnStore::open(bytes).value();
  orblib::MemStorage mem(store.area);
  size_t raw = 0;
  for (const auto& [k, v] : items) raw += k.size() + v.size() + 2;

  std::mt19937 rng(5);
  size_t found = 0;
  for (auto _ : state) {
    const auto& key = items[rng() % items.size()].first;
    auto values = orblib::block_on(orblib::column_lookup(&mem, store.meta, key));
    found += values->size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["store_bytes_per_pair"] =
      static_cast<double>(bytes.size()) / static_cast<double>(items.size());
  state.counters["raw_bytes_per_pair"] =
      static_cast<double>(raw) / static_cast<double>(items.size());
}
BENCHMARK_CAPTURE(BM_ColumnLookup, plain, CompressMethod::Plain);
BENCHMARK_CAPTURE(BM_ColumnLookup, lz4block, CompressMethod::Lz4Block);
BENCHMARK_CAPTURE(BM_ColumnLookup, zstd, CompressMethod::Zstd);

}  // namespace

BENCHMARK_MAIN();
