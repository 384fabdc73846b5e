// One keystroke of the search: a query of 1 to 12 units against 5,000 application-like
// names (target: at most 150 ns per name at every length), beside the matcher's earlier
// form that the differential test keeps (Reference). Every heap allocation of the process
// is counted (malloc itself is wrapped, so ICU's allocations count too); after one warm-up
// pass over the names a pass must allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/app_names.h"
#include "bench/counting_malloc.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"
#include "orblib/utils/sequence_tools/test_support/seq_fuzzy_matcher_reference.h"

namespace {

namespace st = orblib::sequence_tools;

const std::vector<std::string>& names() {
  static const auto* n = new std::vector<std::string>(bench::make_app_names(5000, 20250101));
  return *n;
}

// The first `units` graphemes of a query the user is typing.
std::string query_prefix(std::string_view full, int64_t units) {
  auto splitter = orblib::grapheme::GraphemeSplitter::create();
  std::string out;
  int64_t k = 0;
  splitter->for_each(full, [&](std::string_view g) {
    if (k++ < units) out += g;
  });
  return out;
}

constexpr std::string_view kLatinQuery = "photo editor";
constexpr std::string_view kMixedQuery = "网易云音乐 player🎵 x";

template <class Matcher>
uint64_t pass(Matcher& m) {
  uint64_t matched = 0;
  for (const std::string& name : names()) {
    const st::SeqMatchStats s = m.run(name);
    matched += s.status == st::SeqMatchStatus::kMatch;
    benchmark::DoNotOptimize(s.best_units);
  }
  return matched;
}

// A keystroke as the search does it: build the matcher of the new query, run every name.
template <class Matcher = st::SeqFuzzyMatcher>
void keystroke(benchmark::State& state, std::string_view full) {
  const std::string query = query_prefix(full, state.range(0));
  (void)names();
  uint64_t matched = 0;
  for (auto _ : state) {
    auto m = Matcher::create(query);
    matched = pass(*m);
  }
  state.counters["matched"] = static_cast<double>(matched);
  // Seconds per name, printed with an SI prefix.
  state.counters["per_name"] = benchmark::Counter(
      static_cast<double>(names().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs alone, with warm buffers: no allocation allowed.
void warm_runs(benchmark::State& state, std::string_view full) {
  const std::string query = query_prefix(full, state.range(0));
  auto m = st::SeqFuzzyMatcher::create(query);
  (void)pass(*m);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = bench::heap_allocations();
    benchmark::DoNotOptimize(pass(*m));
    allocs += bench::heap_allocations() - before;
  }
  state.counters["allocs_after_warmup"] = static_cast<double>(allocs);
  if (allocs != 0) state.SkipWithError("a warm pass allocated");
}

// A pasted query: the build of a matcher for N units of three random letters (the worst
// case of its repeats) or of prose, then one pass over the names.
void long_query(benchmark::State& state, bool prose) {
  std::string query;
  uint32_t x = 2000;
  constexpr std::string_view kProse = "photo editor, web browser; the quick brown fox. ";
  for (int64_t k = 0; k < state.range(0); ++k) {
    x = x * 1103515245 + 12345;
    query += prose ? kProse[static_cast<size_t>(k) % kProse.size()]
                   : static_cast<char>('a' + (x >> 16) % 3);
  }
  (void)names();
  for (auto _ : state) {
    auto m = st::SeqFuzzyMatcher::create(query);
    benchmark::DoNotOptimize(pass(*m));
  }
}
void BM_LongQueryThreeLetters(benchmark::State& s) {
  long_query(s, false);
}
void BM_LongQueryProse(benchmark::State& s) {
  long_query(s, true);
}

void BM_KeystrokeLatin(benchmark::State& s) {
  keystroke(s, kLatinQuery);
}
void BM_KeystrokeMixed(benchmark::State& s) {
  keystroke(s, kMixedQuery);
}
void BM_KeystrokeLatinReference(benchmark::State& s) {
  keystroke<st::reference::SeqFuzzyMatcherReference>(s, kLatinQuery);
}
void BM_KeystrokeMixedReference(benchmark::State& s) {
  keystroke<st::reference::SeqFuzzyMatcherReference>(s, kMixedQuery);
}
void BM_WarmRunsLatin(benchmark::State& s) {
  warm_runs(s, kLatinQuery);
}
void BM_WarmRunsMixed(benchmark::State& s) {
  warm_runs(s, kMixedQuery);
}

BENCHMARK(BM_KeystrokeLatin)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeMixed)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeLatinReference)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeMixedReference)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongQueryThreeLetters)->Arg(2000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongQueryProse)->Arg(2000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmRunsLatin)->Arg(1)->Arg(6)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarmRunsMixed)->Arg(1)->Arg(6)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
