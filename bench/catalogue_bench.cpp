// The app catalogue's scan over 1,000 generated desktop entries (a fifth with Name[de]) whose
// icons are names in a generated hicolor tree: a full scan with an empty parse cache beside
// the floor of stat and read of the same files, a quiet rescan, and per icon the theme
// lookup, PNG decode and fit, SVG render and WebP encode, a cold extraction of all, and the
// cold-start load of 1,000 stored icon rows beside reading the same rows raw.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orblib/task/block_on.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"
#include "tarnoli/modules/system_apps/scan_records/icon_webp.h"

namespace {

namespace fs = std::filesystem;
namespace sa = tarnoli::system_apps;
constexpr int kApps = 1000;

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// One tree: share/applications/app-N.desktop and share/icons/hicolor/128x128/apps/icon-N.png.
struct Tree {
  fs::path root;
  explicit Tree(int seq) {
    root = fs::temp_directory_path() /
           ("catalogue_bench." + std::to_string(::getpid()) + "." + std::to_string(seq));
    const auto png = orblib::image_utils::test::encode_png(
        128, 128, orblib::image_utils::test::pattern_rgba(128, 128));
    const std::string_view png_bytes(reinterpret_cast<const char*>(png.data()), png.size());
    put(root / "share/icons/hicolor/index.theme",
        "[Icon Theme]\nName=hicolor\nDirectories=48x48/apps,128x128/apps,scalable/apps\n\n"
        "[48x48/apps]\nSize=48\nType=Fixed\n\n[128x128/apps]\nSize=128\nType=Fixed\n\n"
        "[scalable/apps]\nSize=128\nType=Scalable\nMinSize=16\nMaxSize=512\n");
    for (int i = 0; i < kApps; ++i) {
      std::string e = "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) +
                      "\nExec=/bin/true --n " + std::to_string(i) + "\nIcon=icon-" +
                      std::to_string(i) + "\n";
      if (i % 5 == 0) e += "Name[de]=Anwendung " + std::to_string(i) + "\n";
      put(root / "share/applications" / ("app-" + std::to_string(i) + ".desktop"), e);
      put(root / "share/icons/hicolor/128x128/apps" / ("icon-" + std::to_string(i) + ".png"),
          png_bytes);
    }
    put(root / "share/icons/hicolor/scalable/apps/vector.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'><circle cx='32' cy='32' "
        "r='28' fill='#3a7'/><rect x='16' y='16' width='32' height='32' fill='#fa3' "
        "opacity='0.5'/></svg>");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  tarnoli::system_apps::app_scanner::AppEnv env() const {
    return {{"HOME=" + (root / "home").native(), "XDG_DATA_HOME=" + (root / "home").native(),
             "XDG_DATA_DIRS=" + (root / "share").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
  }
};

struct Scan {
  sa::IconThemeEnv icon_env;
  std::vector<sa::ScanRoot> roots;
  tarnoli::system_apps::app_scanner::AppEnv env;
  explicit Scan(const Tree& t) : env(t.env()) {
    icon_env = sa::IconThemeEnv::from_env(env);
    icon_env.pixmaps.clear();
    roots = sa::default_scan_roots(env);
  }
  // The driver's run up to the icon plan, against a cache that holds every app already.
  size_t run(std::unordered_map<std::string, sa::CachedIcon>* warm) {
    sa::IconResolver resolver(icon_env);
    auto cx = tarnoli::system_apps::app_scanner::ScanContext::from_env(env);
    sa::ScanResult r = sa::scan_all_roots(roots, roots, cx, &resolver, 128);
    sa::publish_scanned_apps(sa::build_published_map(r.list));
    if (warm->empty()) {
      for (const auto& a : r.list) (*warm)[a.path] = {uint64_t(a.icon_mtime_ms), 0};
    }
    sa::IconPlan plan = sa::plan_icons(r.list, *warm);
    return r.list.size() + plan.extract.size();
  }
};

// Every iteration scans a tree of its own, so the parse cache (keyed by path) starts empty.
void BM_FullScanEmptyParseCache(benchmark::State& state) {
  int seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Tree t(seq++);
    Scan s(t);
    std::unordered_map<std::string, sa::CachedIcon> warm;
    // Icon rows warm: every app has a row (their times differ, which costs the plan nothing).
    for (int i = 0; i < kApps; ++i) {
      warm[(t.root / "share/applications" / ("app-" + std::to_string(i) + ".desktop")).native()] =
          {};
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.run(&warm));
  }
}
BENCHMARK(BM_FullScanEmptyParseCache)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: stat and read every entry and stat every icon file.
void BM_FloorStatAndRead(benchmark::State& state) {
  Tree t(1000);
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    size_t bytes = 0;
    for (int i = 0; i < kApps; ++i) {
      const auto p = t.root / "share/applications" / ("app-" + std::to_string(i) + ".desktop");
      struct stat st {};
      ::stat(p.c_str(), &st);
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      bytes += size_t(::read(fd, buf.data(), buf.size()));
      ::close(fd);
      const auto icon =
          t.root / "share/icons/hicolor/128x128/apps" / ("icon-" + std::to_string(i) + ".png");
      ::stat(icon.c_str(), &st);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_FloorStatAndRead)->Unit(benchmark::kMillisecond);

void BM_QuietRescan(benchmark::State& state) {
  Tree t(2000);
  Scan s(t);
  std::unordered_map<std::string, sa::CachedIcon> warm;
  s.run(&warm);
  for (auto _ : state) benchmark::DoNotOptimize(s.run(&warm));
}
BENCHMARK(BM_QuietRescan)->Unit(benchmark::kMillisecond);

void BM_IconLookup(benchmark::State& state) {
  Tree t(3000);
  Scan s(t);
  sa::IconResolver r(s.icon_env);
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(r.resolve("icon-" + std::to_string(i++ % kApps), 128));
}
BENCHMARK(BM_IconLookup);

void BM_PngDecodeAndFit(benchmark::State& state) {
  Tree t(4000);
  const auto p = t.root / "share/icons/hicolor/128x128/apps/icon-1.png";
  const auto size = uint32_t(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sa::load_icon_file(p, size));
}
BENCHMARK(BM_PngDecodeAndFit)->Arg(128)->Arg(96)->Unit(benchmark::kMicrosecond);

void BM_SvgRender(benchmark::State& state) {
  Tree t(5000);
  const auto p = t.root / "share/icons/hicolor/scalable/apps/vector.svg";
  for (auto _ : state) benchmark::DoNotOptimize(sa::load_icon_file(p, 128));
}
BENCHMARK(BM_SvgRender)->Unit(benchmark::kMicrosecond);

void BM_WebpEncode(benchmark::State& state) {
  sa::IconPixels px{128, 128, orblib::image_utils::test::pattern_rgba(128, 128)};
  for (auto _ : state) benchmark::DoNotOptimize(sa::encode_webp_lossless(px));
}
BENCHMARK(BM_WebpEncode)->Unit(benchmark::kMicrosecond);

void BM_ColdExtractAll(benchmark::State& state) {
  Tree t(6000);
  Scan s(t);
  sa::IconResolver r(s.icon_env);
  auto cx = tarnoli::system_apps::app_scanner::ScanContext::from_env(s.env);
  sa::ScanResult res = sa::scan_all_roots(s.roots, s.roots, cx, &r, 128);
  sa::ScanCounters counters;
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& a : res.list)
      bytes += sa::extract_icon(a, 128, r, nullptr, counters).webp.size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ColdExtractAll)->Unit(benchmark::kMillisecond)->Iterations(2);

// 1,000 icon rows (128 px lossless WebP each, near a real icon's size) in a database file,
// written once for the load benchmarks.
struct IconRows {
  fs::path dir;
  std::optional<sa::SystemAppsState> state;
  size_t webp_bytes = 0;
  IconRows() {
    dir = fs::temp_directory_path() / ("catalogue_bench_db." + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto db = orblib::block_on(orbdb::ORBDBWith::create({}, (dir / "app.db").native()));
    if (!db) return;
    auto s = orblib::block_on(sa::open_system_apps(*db));
    if (!s) return;
    sa::CatalogIconStore store(s->icon_storage(), s->icon_cache());
    // A gradient with some noise, so the lossless bytes are near a real icon's size.
    std::vector<uint8_t> px(128 * 128 * 4);
    uint32_t seed = 1;
    for (size_t i = 0; i < px.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      px[i] = i % 4 == 3 ? 255 : uint8_t((i / 4) % 128 * 2 + (seed >> 28));
    }
    const auto webp = sa::encode_webp_lossless(sa::IconPixels{128, 128, px});
    std::vector<sa::ExtractedIcon> icons;
    for (int i = 0; i < kApps; ++i) {
      icons.push_back(
          {"/usr/share/applications/app-" + std::to_string(i) + ".desktop", 1, *webp, {}});
    }
    if (!orblib::block_on(store.write({}, icons))) return;
    webp_bytes = webp->size();
    state = std::move(*s);
  }
  ~IconRows() {
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

IconRows& icon_rows() {
  static IconRows rows;
  return rows;
}

// load_from_db of the 1,000 rows into an empty working copy.
void BM_LoadFromDb1000(benchmark::State& state) {
  IconRows& rows = icon_rows();
  if (!rows.state) {
    state.SkipWithError("icon rows not written");
    return;
  }
  state.counters["webp_bytes"] = double(rows.webp_bytes);
  for (auto _ : state) {
    auto cache = std::make_shared<sa::IconCache>();
    auto r = orblib::block_on(sa::icon_cache::load_from_db(rows.state->icon_storage(), cache));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadFromDb1000)->Unit(benchmark::kMillisecond);

// The floor: the same rows read raw through the list's iterator, each row's bytes copied
// once, nothing decoded.
void BM_LoadFromDb1000Floor(benchmark::State& state) {
  IconRows& rows = icon_rows();
  if (!rows.state) {
    state.SkipWithError("icon rows not written");
    return;
  }
  const sa::IconStorage storage = rows.state->icon_storage();
  for (auto _ : state) {
    size_t bytes = orblib::block_on([](sa::IconStorage st) -> orblib::Future<size_t> {
      auto cf = orbdb::DBContext::lock(st.db);
      orbdb::DBContext ctx = co_await cf;
      auto itf = st.list.val_iter(ctx);
      auto it = co_await itf;
      if (!it) co_return 0;
      size_t total = 0;
      while (true) {
        auto nf = it->next(ctx);
        auto n = co_await nf;
        if (!n || !*n) break;
        std::vector<uint8_t> copy((*n)->second.begin(), (*n)->second.end());
        total += copy.size();
        benchmark::DoNotOptimize(copy.data());
      }
      co_return total;
    }(storage));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LoadFromDb1000Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
