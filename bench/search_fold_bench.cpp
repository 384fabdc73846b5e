// Target folding over the 15,000 names of the search catalogue, beside its floors:
//   LatinQuery     normalize_target under a Latin query's merged map (lower case, and the
//                  variant folding the pinyin provider switches on)
//   IcuToLower     the peer: ICU lower-casing of each whole name, UTF-8 -> UnicodeString ->
//                  UTF-8 (target: LatinQuery at most 0.5x its time)
//   NoFold         normalize_target under a map that asks nothing, then reading the bytes
//   ReadBytes      the floor: only reading the bytes (target: NoFold at most 1.1x)
// and the one-time costs: decoding the embedded pinyin store (at most 20 ms) and building
// the variant index (at most 2 ms), with the store's size.
#include <benchmark/benchmark.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "bench/search_catalogue.h"
#include "search_common/data/embedded.h"
#include "search_common/normalize/char_map.h"
#include "search_common/normalize/chinese_variants.h"
#include "search_common/search_and_methods/pinyin_store.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

namespace {

const std::vector<std::string>& names() {
  static const auto* n =
      new std::vector<std::string>(bench::catalogue_names(bench::make_search_catalogue()));
  return *n;
}

uint64_t byte_sum(std::string_view s) {
  uint64_t sum = 0;
  for (const char c : s) sum += static_cast<uint8_t>(c);
  return sum;
}

// Time per name, printed in seconds with an SI prefix ("41.2n" is 41.2 ns).
void per_name(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names().size()));
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(names().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The map a search for a Latin query folds its targets with.
search_common::CharMap latin_query_map() {
  auto q = search_common::normalize_query(search_common::CharMap::all_options(), "Photo edit");
  auto provider = search_common::ColumnProvider::open_embedded().value();
  provider.prepare_char_map(q.text, q.char_map);
  search_common::CharMap merged;
  merged.merge(q.char_map);
  return merged;
}

void BM_LatinQuery(benchmark::State& state) {
  const search_common::CharMap cfg = latin_query_map();
  std::string buf;
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (const auto& n : names()) bytes += search_common::normalize_target(cfg, n, buf).size();
    benchmark::DoNotOptimize(bytes);
  }
  per_name(state);
}
BENCHMARK(BM_LatinQuery);

void BM_IcuToLower(benchmark::State& state) {
  const icu::Locale& root = icu::Locale::getRoot();
  std::string out;
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (const auto& n : names()) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(n);
      u.toLower(root);
      out.clear();
      u.toUTF8String(out);
      bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  per_name(state);
}
BENCHMARK(BM_IcuToLower);

void BM_NoFold(benchmark::State& state) {
  const search_common::CharMap cfg;
  std::string buf;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& n : names()) sum += byte_sum(search_common::normalize_target(cfg, n, buf));
    benchmark::DoNotOptimize(sum);
  }
  per_name(state);
}
BENCHMARK(BM_NoFold);

void BM_ReadBytes(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& n : names()) sum += byte_sum(n);
    benchmark::DoNotOptimize(sum);
  }
  per_name(state);
}
BENCHMARK(BM_ReadBytes);

void BM_StoreDecode(benchmark::State& state) {
  const auto bytes = search_common::data::pinyin_store();
  size_t keys = 0, items = 0;
  for (auto _ : state) {
    auto t = search_common::PinyinTable::decode(bytes);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    keys = t->keys().size();
    items = t->item_count();
    benchmark::DoNotOptimize(t);
  }
  state.counters["store_bytes"] = static_cast<double>(bytes.size());
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_StoreDecode)->Unit(benchmark::kMillisecond);

void BM_VariantIndexBuild(benchmark::State& state) {
  const std::string_view table = search_common::data::chinese_variants();
  for (auto _ : state) {
    auto idx = search_common::VariantIndex::build(table);
    benchmark::DoNotOptimize(idx);
  }
  state.counters["table_bytes"] = static_cast<double>(table.size());
}
BENCHMARK(BM_VariantIndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
