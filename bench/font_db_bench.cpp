// The font database beside its floors and its peer, over the test fonts' fixture and a
// synthetic table:
//   WarmStart        a start with a cache file of 5,000 faces over 5,000 font files in 25
//                    directories: read, decode, index, fingerprint check
//   WarmStartFloor   the floor: reading the same file and one status call per file and
//                    directory (target: WarmStart at most 1.5x)
//   Build            build_from_system over the fixture's 16 files (fontconfig's cache warm)
//   FcScanEmptyCache the peer: fontconfig scanning the same directory with no cache
//                    (FcConfigAppFontAddDir; target: Build at most 0.5x)
//   QueryFace        query_face over the 5,000 faces (1,000 families of 5; target 100 ns)
//   PrivateUseRun    the UI thread's shaping call over 64 KiB of distinct private-use
//                    characters, none of them in any face (search and queueing; the
//                    fontconfig sorts per call are reported)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "orbgui/test_support/font_fixture.h"
#include "orbgui/text/font_system.h"

namespace {

namespace fs = std::filesystem;
using namespace orbgui;

// 5,000 one-face files in 25 directories and a table naming them, saved once.
struct Synthetic {
  fs::path root;
  fs::path cache;
  FontCacheFile table;
  FamilyIndex index;
};

const Synthetic& synthetic() {
  static const auto* s = [] {
    auto* x = new Synthetic();
    char tmpl[] = "/tmp/orbgui-fontdb-bench-XXXXXX";
    x->root = ::mkdtemp(tmpl);
    for (int i = 0; i < 5000; ++i) {
      const fs::path dir = x->root / ("dir" + std::to_string(i % 25));
      fs::create_directories(dir);
      const fs::path file =
          dir / ("Family" + std::to_string(i / 5) + "-" + std::to_string(i % 5) + ".ttf");
      std::ofstream(file) << "x";
    }
    // The faces with their fingerprints, as a build records them.
    for (int i = 0; i < 5000; ++i) {
      const fs::path file =
          x->root / ("dir" + std::to_string(i % 25)) /
          ("Family" + std::to_string(i / 5) + "-" + std::to_string(i % 5) + ".ttf");
      x->table.faces.push_back({file.string(),
                                0,
                                {"Family " + std::to_string(i / 5)},
                                static_cast<uint16_t>(300 + 100 * (i % 5)),
                                static_cast<uint8_t>(i % 2),
                                5});
      struct stat st {};
      ::stat(file.c_str(), &st);
      x->table.file_fingerprints.push_back({file.string(),
                                            stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                            static_cast<uint64_t>(st.st_size)});
    }
    for (int d = 0; d < 25; ++d) {
      const fs::path dir = x->root / ("dir" + std::to_string(d));
      struct stat st {};
      ::stat(dir.c_str(), &st);
      x->table.dir_fingerprints.push_back(
          {dir.string(), stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }
    x->table.default_families.sans_serif = "Family 1";
    x->cache = x->root / "font-cache.bin";
    font_cache::save_to(x->cache, x->table);
    x->index = FamilyIndex::build(x->table);
    return x;
  }();
  return *s;
}

void BM_WarmStart(benchmark::State& state) {
  const Synthetic& s = synthetic();
  FontDbEnv env;
  env.cache_path = [p = s.cache] { return std::optional(p); };
  env.evict_when_idle = false;
  for (auto _ : state) {
    auto db = FontDatabase::create(env);
    auto cache = db->use_cache();
    const bool changed =
        fingerprints_changed(cache.table().file_fingerprints, cache.table().dir_fingerprints);
    if (changed || cache.table().faces.size() != 5000) state.SkipWithError("table changed");
    benchmark::DoNotOptimize(cache.index().by_name.size());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(s.cache));
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond);

void BM_WarmStartFloor(benchmark::State& state) {
  const Synthetic& s = synthetic();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    const int fd = ::open(s.cache.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size));
    benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
    ::close(fd);
    int ok = 0;
    for (const auto& f : s.table.file_fingerprints) ok += ::stat(f.path.c_str(), &st) == 0;
    for (const auto& d : s.table.dir_fingerprints) ok += ::stat(d.path.c_str(), &st) == 0;
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_WarmStartFloor)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
  const auto& fx = test_support::shared_font_fixture();
  (void)FontDatabase::build_from_system(fx.fc());  // fontconfig's cache of the fixture
  for (auto _ : state) {
    auto t = FontDatabase::build_from_system(fx.fc());
    if (t.faces.size() != 17) state.SkipWithError("fixture faces");
    benchmark::DoNotOptimize(t.faces.data());
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_FcScanEmptyCache(benchmark::State& state) {
  const auto& fx = test_support::shared_font_fixture();
  const std::string dir = fx.fonts_dir().string();
  for (auto _ : state) {
    // No cache directory: every scan reads every font.
    FcConfig* config = FcConfigCreate();
    if (!FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(dir.c_str()))) {
      state.SkipWithError("scan failed");
    }
    FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
    if (set == nullptr || set->nfont < 17) state.SkipWithError("fixture fonts");
    FcConfigDestroy(config);
  }
}
BENCHMARK(BM_FcScanEmptyCache)->Unit(benchmark::kMillisecond);

void BM_QueryFace(benchmark::State& state) {
  const Synthetic& s = synthetic();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("Family " + std::to_string(i));
  std::mt19937 rng(1);
  std::vector<uint32_t> order(4096);
  for (auto& o : order) o = rng() % 1000;
  size_t k = 0;
  for (auto _ : state) {
    const auto& name = names[order[k++ & 4095]];
    auto hit = FontDatabase::query_face(s.table, s.index, FamilyQuery::named(name), 600, 1, 5);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_QueryFace);

void BM_PrivateUseRun(benchmark::State& state) {
  const auto& fx = test_support::shared_font_fixture();
  std::string text;
  for (uint32_t c = 0xF0000; text.size() < 65536; ++c) {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::vector<uint8_t> levels(text.size(), 0);
  uint64_t sorts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh system each time: nothing is known about the characters yet.
    auto ts = std::make_unique<test_support::TestFontSystem>(fx);
    const uint64_t before = ts->lock()->matcher->sort_count();
    state.ResumeTiming();
    {
      auto fsl = ts->lock();
      auto r = Font::resolve_runs(*fsl, FontProperties{}, text, levels, 16.0f);
      benchmark::DoNotOptimize(r.groups.data());
      sorts = fsl->matcher->sort_count() - before;
    }
    state.PauseTiming();
    // The worker's 16,384 "No available fallback" lines are not part of the figure.
    (void)test_support::captured_stdout([&] { ts->wait_workers_idle(); });
    ts.reset();
    state.ResumeTiming();
  }
  state.counters["fc_sorts"] = static_cast<double>(sorts);
}
BENCHMARK(BM_PrivateUseRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  test_support::install_font_fixture_env();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(synthetic().root, ec);
  return 0;
}
