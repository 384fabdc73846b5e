// The search panel's result building per keystroke, queries typed letter by letter as in
// search_bench: the whole run (matcher, tasks, apps, windows, rows, sort, the update) on
// one thread, with the panel's own row widgets. Run it pinned to one core:
//   taskset -c 3 build/release/bench/search_results_bench
// BM_ProductSize: 1,000 apps with a localized name each (a third Chinese, found by pinyin),
// 100 windows of other processes, 50 tasks; percentiles and heap allocations per keystroke.
// BM_Catalogue: the 15,000 names of the shared catalogue as 5,000 apps of three names,
// interleaved keystroke by keystroke with the plain matcher over the same names (target:
// result building at most 2x it at p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/counting_malloc.h"
#include "bench/search_catalogue.h"
#include "orblib/task/block_on.h"
#include "orblib/utils/grapheme.h"
#include "orblib/utils/sequence_tools/seq_fuzzy_matcher.h"
#include "tarnoli/gui/search_panel/result_rows.h"
#include "tarnoli/gui/search_panel/search_panel_state.h"
#include "tarnoli/gui/search_panel/search_results.h"

namespace {

namespace sp = tarnoli::gui::search_panel;
namespace sa = tarnoli::system_apps;
namespace st = orblib::sequence_tools;
using Clock = std::chrono::steady_clock;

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

// Keeps the last update, so that freeing its rows (the main thread's work) stays outside
// the timed run.
class KeepLastList final : public sp::ResultListPort {
 public:
  bool post_results(sp::SearchResultsUpdate update) override {
    last = std::move(update);
    return true;
  }
  void post_selection(std::optional<size_t>) override {}
  std::optional<sp::SearchResultsUpdate> last;
};

bool is_chinese_entry(const bench::CatalogueApp& a) {
  const bool cjk = !a.localized.empty() && static_cast<unsigned char>(a.localized[0]) >= 0x80;
  return cjk &&
         std::none_of(a.third.begin(), a.third.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

sa::ScannedApp bench_app(size_t i, const bench::CatalogueApp& c, bool third_name) {
  sa::ScannedApp a;
  a.bundle_id = "app" + std::to_string(i);
  a.path = "/usr/share/applications/app" + std::to_string(i) + ".desktop";
  a.exec_path = "/usr/bin/app" + std::to_string(i);
  a.display_names.base = c.base;
  a.display_names.by_lang.emplace("zh-CN", c.localized);
  if (third_name) a.display_names.by_lang.emplace("fr", c.third);
  return a;
}

struct Panel {
  std::shared_ptr<sp::SearchPanelState> state;
  std::shared_ptr<KeepLastList> list = std::make_shared<KeepLastList>();
  std::shared_ptr<sp::ResultListShared> shared = std::make_shared<sp::ResultListShared>();
  sp::SearchSettings settings;

  Panel(std::vector<sa::ScannedApp> apps, std::vector<std::string> langs) {
    state = sp::SearchPanelState::create(
        nullptr, std::make_shared<const std::vector<sa::ScannedApp>>(std::move(apps)), {});
    state->set_list_port(list);
    settings.pinyin = tarnoli::gui::behavior::PinyinSearchMode::On;
    settings.search_langs = std::move(langs);
    shared->state = state;
    shared->rows = sp::panel_row_builder();
    shared->settings = [this] { return settings; };
  }
  ~Panel() { list->last.reset(); }

  // One keystroke; the rows kept.
  size_t type(const std::string& q) {
    state->set_query(q);
    orblib::block_on(sp::search_result_task(shared, 0));
    return list->last ? list->last->rows.size() : 0;
  }
};

std::unique_ptr<Panel> product_panel() {
  // A third Chinese, the others Latin, from the shared catalogue's kinds.
  auto cat = bench::make_search_catalogue(6000);
  std::vector<const bench::CatalogueApp*> chinese, latin;
  for (const auto& a : cat) (is_chinese_entry(a) ? chinese : latin).push_back(&a);
  std::vector<sa::ScannedApp> apps;
  for (size_t i = 0; i < 1000; ++i) {
    const auto* c = i % 3 == 0 ? chinese[i / 3 % chinese.size()] : latin[i % latin.size()];
    apps.push_back(bench_app(i, *c, false));
  }
  auto p = std::make_unique<Panel>(apps, std::vector<std::string>{"en", "zh"});
  std::vector<tarnoli::windows_management::WindowInfo> windows;
  for (uint32_t i = 0; i < 100; ++i) {
    tarnoli::windows_management::WindowInfo w;
    w.pid = 5000 + static_cast<int32_t>(i);
    w.id = (static_cast<uint64_t>(w.pid) << 32) | i;
    const auto& app = apps[i * 7 % apps.size()];
    w.title = cat[i].localized + " - " + cat[i + 1].base;
    w.app_name = app.display_names.base;
    w.app_exec_path = app.exec_path;
    windows.push_back(std::move(w));
  }
  p->state->set_open_windows(std::move(windows));
  sa::publish_scanned_apps(sa::build_published_map(apps));
  auto store = std::make_shared<tarnoli::task_runner::TaskRunnerState>();
  for (uint64_t id = 1; id <= 50; ++id) {
    tarnoli::task_runner::TaskEntry e;
    e.id = id;
    e.info.meta.name = cat[100 + id].base + " " + cat[200 + id].third;
    store->tasks.lock()->emplace(id, std::move(e));
  }
  p->state->set_task_store(store);
  return p;
}

double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}
double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_ProductSize(benchmark::State& state) {
  auto panel = product_panel();
  std::vector<double> us;
  uint64_t allocs = 0, rows = 0, runs = 0;
  for (auto _ : state) {
    for (const std::string& q : keystrokes()) {
      const uint64_t a0 = bench::heap_allocations();
      const auto t0 = Clock::now();
      rows += panel->type(q);
      us.push_back(us_since(t0));
      allocs += bench::heap_allocations() - a0;
      ++runs;
    }
  }
  state.counters["p50_us"] = percentile_us(us, 0.5);
  state.counters["p95_us"] = percentile_us(us, 0.95);
  state.counters["p99_us"] = percentile_us(us, 0.99);
  state.counters["allocs_per_keystroke"] = static_cast<double>(allocs) / static_cast<double>(runs);
  state.counters["rows_per_keystroke"] = static_cast<double>(rows) / static_cast<double>(runs);
  sa::publish_scanned_apps(std::make_shared<const sa::ScannedAppMap>());
}

void BM_Catalogue(benchmark::State& state) {
  const auto cat = bench::make_search_catalogue();
  const auto names = bench::catalogue_names(cat);
  std::vector<sa::ScannedApp> apps;
  for (size_t i = 0; i < cat.size(); ++i) apps.push_back(bench_app(i, cat[i], true));
  Panel panel(std::move(apps), {"en", "zh", "fr"});
  panel.settings.window_search = false;
  std::vector<double> search_us, plain_us;
  for (auto _ : state) {
    for (const std::string& q : keystrokes()) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(panel.type(q));
      search_us.push_back(us_since(t0));
      t0 = Clock::now();
      auto m = st::SeqFuzzyMatcher::create(q);
      uint64_t matched = 0;
      for (const std::string& name : names) {
        matched += m->run(name).status == st::SeqMatchStatus::kMatch;
      }
      benchmark::DoNotOptimize(matched);
      plain_us.push_back(us_since(t0));
    }
  }
  const double sp50 = percentile_us(search_us, 0.5), sp99 = percentile_us(search_us, 0.99);
  const double pp50 = percentile_us(plain_us, 0.5), pp99 = percentile_us(plain_us, 0.99);
  state.counters["results_p50_us"] = sp50;
  state.counters["results_p99_us"] = sp99;
  state.counters["plain_p50_us"] = pp50;
  state.counters["plain_p99_us"] = pp99;
  state.counters["ratio_p50"] = sp50 / pp50;
  state.counters["ratio_p99"] = sp99 / pp99;
}

BENCHMARK(BM_ProductSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Catalogue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
