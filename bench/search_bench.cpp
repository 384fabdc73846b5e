// The search's typing latency over the shared catalogue (5,000 apps, three names each):
// queries typed letter by letter, each keystroke as the result-building task runs it: the
// prepared query with a fresh pinyin provider and cache, mark_matched over every name, the
// finished score per app. Beside it, interleaved keystroke by keystroke so both see the same
// machine: the plain matcher of the raw query run over the same 15,000 names, the floor
// (target: the search at most 2x it). Run it pinned to one core:
//   taskset -c 3 build/release/bench/search_bench
// Every heap allocation of the process is counted (malloc itself is wrapped): a second pass
// of one prepared query over the names must allocate nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench/counting_malloc.h"
#include "bench/search_catalogue.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"
#include "search_common/gui/pron_matcher.h"
#include "search_common/search_and_methods/pronunciation_mapped_search.h"
#include "search_common/search_and_methods/pronunciation_provider.h"

namespace {

namespace sc = search_common;
namespace st = orblib::sequence_tools;
using Clock = std::chrono::steady_clock;

const std::vector<bench::CatalogueApp>& apps() {
  static const auto* a = new std::vector<bench::CatalogueApp>(bench::make_search_catalogue());
  return *a;
}
const std::vector<std::string>& names() {
  static const auto* n = new std::vector<std::string>(bench::catalogue_names(apps()));
  return *n;
}

// Every prefix of the typed queries, one grapheme more each.
const std::vector<std::string>& keystrokes() {
  static const auto* k = [] {
    auto* out = new std::vector<std::string>();
    auto splitter = orblib::grapheme::GraphemeSplitter::create();
    for (const char* q : {"zhongguo", "zgyh", "weixin", "wx", "photo ed", "网易"}) {
      std::string prefix;
      splitter->for_each(q, [&](std::string_view g) {
        prefix += g;
        out->push_back(prefix);
      });
    }
    return out;
  }();
  return *k;
}

std::unique_ptr<sc::PronunciationProvider> provider() {
  return std::make_unique<sc::ColumnProvider>(sc::ColumnProvider::open_embedded().value());
}

// mark_matched over every name, finished per app; the number of apps kept.
uint64_t search_pass(sc::PronunciationMappedSearch& search) {
  uint64_t kept = 0;
  const auto& n = names();
  for (size_t i = 0; i < n.size(); i += 3) {
    for (size_t k = 0; k < 3; ++k) {
      const auto m = sc::PronMatcher::mark_matched_now(search, n[i + k]);
      if (!m) std::abort();  // the embedded store never suspends
      benchmark::DoNotOptimize(m->ranges.data());
    }
    kept += search.record().finish_score() > 0.0f;
  }
  return kept;
}

uint64_t keystroke(const std::string& query) {
  auto search = sc::PronunciationMappedSearch::prepare(query, provider());
  return search_pass(*search);
}

uint64_t plain(const std::string& query) {
  auto m = st::SeqFuzzyMatcher::create(query);
  uint64_t matched = 0;
  for (const std::string& name : names()) {
    const st::SeqMatchStats s = m->run(name);
    matched += s.status == st::SeqMatchStatus::kMatch;
    benchmark::DoNotOptimize(s.best_units);
  }
  return matched;
}

double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Keystroke and plain matcher, interleaved; percentiles over every keystroke of every
// iteration.
void BM_Keystrokes(benchmark::State& state) {
  (void)names();
  std::vector<double> search_us, plain_us;
  uint64_t kept = 0, matched = 0;
  for (auto _ : state) {
    for (const std::string& q : keystrokes()) {
      auto t0 = Clock::now();
      kept += keystroke(q);
      search_us.push_back(us_since(t0));
      t0 = Clock::now();
      matched += plain(q);
      plain_us.push_back(us_since(t0));
    }
  }
  const double sp50 = percentile_us(search_us, 0.5), sp99 = percentile_us(search_us, 0.99);
  const double pp50 = percentile_us(plain_us, 0.5), pp99 = percentile_us(plain_us, 0.99);
  state.counters["keystrokes"] = static_cast<double>(search_us.size());
  state.counters["search_p50_us"] = sp50;
  state.counters["search_p99_us"] = sp99;
  state.counters["plain_p50_us"] = pp50;
  state.counters["plain_p99_us"] = pp99;
  state.counters["ratio_p50"] = sp50 / pp50;
  state.counters["ratio_p99"] = sp99 / pp99;
  state.counters["apps_kept"] = static_cast<double>(kept) / static_cast<double>(state.iterations());
  state.counters["plain_hits"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}

// One keystroke's queries, each on its own: the search and the plain matcher per name.
void BM_SearchQuery(benchmark::State& state) {
  const std::string& q = keystrokes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(q);
  for (auto _ : state) benchmark::DoNotOptimize(keystroke(q));
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(names().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_PlainQuery(benchmark::State& state) {
  const std::string& q = keystrokes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(q);
  for (auto _ : state) benchmark::DoNotOptimize(plain(q));
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(names().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A second pass of one prepared query: every segment is in the cache, every buffer sized.
void BM_SecondPassAllocations(benchmark::State& state) {
  uint64_t allocs = 0, passes = 0;
  for (auto _ : state) {
    for (const std::string& q : keystrokes()) {
      auto search = sc::PronunciationMappedSearch::prepare(q, provider());
      (void)search_pass(*search);
      const uint64_t before = bench::heap_allocations();
      benchmark::DoNotOptimize(search_pass(*search));
      allocs += bench::heap_allocations() - before;
      ++passes;
    }
  }
  state.counters["allocs_second_pass"] = static_cast<double>(allocs);
  state.counters["passes"] = static_cast<double>(passes);
  if (allocs != 0) state.SkipWithError("a second pass allocated");
}

BENCHMARK(BM_Keystrokes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchQuery)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainQuery)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecondPassAllocations)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
