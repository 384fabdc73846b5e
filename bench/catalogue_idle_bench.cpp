// The catalogue module started over 1,000 generated desktop entries with hicolor icons, then:
//  - 10 s idle: CPU time as a share of one core (target at most 1 %), wake-ups per second of
//    the whole process (voluntary context switches of all its threads) beside the poll loop's
//    own ticks (5 a second by design), and RSS before and after an icon trim;
//  - change-to-scan-start latency over 20 single writes, p50 and p95 (300-500 ms by design),
//    beside the inotify delivery floor of each same write, read by a plain inotify
//    descriptor on the same folder.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orbdb/db/db.h"
#include "orblib/task/block_on.h"
#include "orblib/utils/image/test_support/image_fixtures.h"
#include "tarnoli/modules/system_apps/catalog/icon_cache.h"
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"
#include "tarnoli/modules/system_apps/lifecycle/monitor.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace {

namespace fs = std::filesystem;
namespace sa = tarnoli::system_apps;
using Clock = std::chrono::steady_clock;
constexpr int kIdleApps = 1000;

void put_idle_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of every thread of this process: each is a sleep ended by a
// wake-up.
uint64_t wakeups() {
  uint64_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoull(line.substr(24));
    }
  }
  return n;
}

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct IdleTree {
  fs::path root;
  IdleTree() {
    root = fs::temp_directory_path() / ("catalogue_idle_bench." + std::to_string(::getpid()));
    const auto png = orblib::image_utils::test::encode_png(
        128, 128, orblib::image_utils::test::pattern_rgba(128, 128));
    const std::string_view png_bytes(reinterpret_cast<const char*>(png.data()), png.size());
    put_idle_file(root / "share/icons/hicolor/index.theme",
                  "[Icon Theme]\nName=hicolor\nDirectories=128x128/apps\n\n"
                  "[128x128/apps]\nSize=128\nType=Fixed\n");
    for (int i = 0; i < kIdleApps; ++i) {
      put_idle_file(root / "share/applications" / ("app-" + std::to_string(i) + ".desktop"),
                    "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) +
                        "\nExec=/bin/true\nIcon=icon-" + std::to_string(i) + "\n");
      put_idle_file(
          root / "share/icons/hicolor/128x128/apps" / ("icon-" + std::to_string(i) + ".png"),
          png_bytes);
    }
    fs::create_directories(root / "home/applications");
  }
  ~IdleTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_CatalogueIdle(benchmark::State& state) {
  IdleTree tree;
  auto db = orblib::block_on(orbdb::ORBDBWith::create({}, (tree.root / "app.db").native()));
  if (!db) {
    state.SkipWithError("database not created");
    return;
  }
  auto opened = orblib::block_on(sa::open_system_apps(*db));
  if (!opened) {
    state.SkipWithError("state not opened");
    return;
  }
  sa::SystemAppsState s = *opened;
  auto env = std::make_shared<sa::ScanDriverEnv>();
  env->app_env = sa::app_scanner::AppEnv{
      {"HOME=" + (tree.root / "home").native(), "XDG_DATA_HOME=" + (tree.root / "home").native(),
       "XDG_DATA_DIRS=" + (tree.root / "share").native(), "PATH=/usr/bin:/bin", "LANG=C"}};
  env->default_roots = sa::default_scan_roots(env->app_env);
  env->icon_env = sa::IconThemeEnv::from_env(env->app_env);
  env->icon_env.pixmaps.clear();
  env->native = nullptr;
  auto counters = std::make_shared<sa::ScanCounters>();
  const auto t_start = Clock::now();
  orblib::block_on(sa::start(s, env, counters));
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_start).count();
  auto m = sa::monitor_of(s);
  for (auto _ : state) {
    // Idle.
    const double rss_before = rss_mb();
    const double cpu0 = cpu_seconds();
    const uint64_t w0 = wakeups(), ticks0 = m->stats.ticks.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // The bench's own wake-up (the sleep above) is one of them.
    const double wake = double(wakeups() - w0) / secs;
    const double ticks = double(m->stats.ticks.load() - ticks0) / secs;
    sa::icon_cache::clear(*s.icon_cache());
    const double rss_trim = rss_mb();
    malloc_trim(0);
    const double rss_trim_malloc = rss_mb();

    // Latency of single changes, beside a plain inotify descriptor on the same folder.
    const fs::path dir = tree.root / "share/applications";
    const int ino = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(ino, dir.c_str(), IN_CLOSE_WRITE);
    std::vector<double> latency, floor;
    alignas(inotify_event) char buf[4096];
    for (int i = 0; i < 20; ++i) {
      const uint64_t before = m->stats.scans_started.load();
      const auto w = Clock::now();
      put_idle_file(dir / ("changed-" + std::to_string(i) + ".txt"), "x");
      pollfd p{ino, POLLIN, 0};
      if (poll(&p, 1, 2000) == 1 && read(ino, buf, sizeof buf) > 0) {
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w).count());
      }
      while (m->stats.scans_started.load() == before) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const Clock::time_point started{Clock::duration(m->stats.last_scan_start_ns.load())};
      latency.push_back(std::chrono::duration<double, std::milli>(started - w).count());
      while (!sa::monitor_quiet(*m)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(ino);

    state.counters["start_ms"] = start_ms;
    state.counters["idle_cpu_pct"] = 100.0 * cpu / secs;
    state.counters["wakeups_per_s"] = wake;
    state.counters["poll_ticks_per_s"] = ticks;
    state.counters["rss_mb"] = rss_before;
    state.counters["rss_trim_mb"] = rss_trim;
    state.counters["rss_trim_malloc_mb"] = rss_trim_malloc;
    state.counters["scan_p50_ms"] = percentile(latency, 0.5);
    state.counters["scan_p95_ms"] = percentile(latency, 0.95);
    state.counters["inotify_p50_ms"] = percentile(floor, 0.5);
    state.counters["inotify_p95_ms"] = percentile(floor, 0.95);
    state.counters["scan_ms"] = double(m->stats.last_scan_ms.load());
  }
  orblib::block_on(sa::stop_monitor(s));
  while (m->stats.poll_loops != 0 || m->stats.listeners != 0 || m->stats.delayed_waiting != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_CatalogueIdle)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
