// catalog-scan --db FILE --icons DIR [--size N] ROOT...: one run of the scan driver over the
// roots (as the default roots) with the icon rows in FILE; writes every extracted icon as a
// PNG into DIR and prints "N apps, N extracted, N stale, N writes".
#include "tools/catalog-scan/driver_mode.h"

#include <png.h>
#include <webp/decode.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "orbdb/db/db.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

namespace sa = tarnoli::system_apps;

namespace {

orblib::Future<orblib::Result<orbdb::DBRef>> open_db(std::string path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto of = ec || size == 0 ? orbdb::ORBDBWith::create({}, path) : orbdb::ORBDBWith::load({}, path);
  auto db = co_await of;
  if (!db) co_return orblib::make_error("{}: {}", path, db.error().to_string());
  co_return *db;
}

// A file name for an app path: its last component, then the row for uniqueness.
std::string png_name(const sa::ExtractedIcon& icon) {
  std::string base = std::filesystem::path(icon.app_path).filename().native();
  for (char& c : base) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("{}-{}.png", base, icon.row.value_or(0));
}

bool write_png(const std::filesystem::path& file, const std::vector<uint8_t>& webp) {
  int w = 0, h = 0;
  uint8_t* px = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
  if (!px) return false;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(w);
  img.height = uint32_t(h);
  img.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_write_to_file(&img, file.c_str(), 0, px, 0, nullptr) != 0;
  WebPFree(px);
  return ok;
}

orblib::Future<orblib::Result<sa::ScanReport>> run_once(orbdb::DBRef db,
                                                        std::shared_ptr<sa::ScanDriverEnv> env) {
  auto of = sa::open_system_apps(db);
  auto opened = co_await of;
  sa::SystemAppsState state = ORB_CO_TRY(std::move(opened));
  auto store = std::make_shared<sa::CatalogIconStore>(state.icon_storage(), state.icon_cache());
  auto counters = std::make_shared<sa::ScanCounters>();
  auto rf = sa::run_scan(env, store, counters, nullptr);
  auto r = co_await rf;
  co_return r;
}

}  // namespace

int run_driver_mode(const DriverModeArgs& args) {
  auto db = orblib::block_on(open_db(args.db));
  if (!db) {
    std::fprintf(stderr, "catalog-scan: %s\n", db.error().message().c_str());
    return 1;
  }
  auto env = std::make_shared<sa::ScanDriverEnv>();
  env->app_env = sa::app_scanner::AppEnv::from_process();
  env->icon_env = sa::IconThemeEnv::from_env(env->app_env);
  for (const auto& r : args.roots) env->default_roots.push_back({r, true});
  const uint32_t size = args.size;
  env->icon_size = [size] { return size; };
  auto report = orblib::block_on(run_once(*db, env));
  if (!report) {
    std::fprintf(stderr, "catalog-scan: %s\n", report.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(args.icons, ec);
  for (const auto& icon : report->icons) {
    if (icon.webp.empty()) continue;
    const auto file = std::filesystem::path(args.icons) / png_name(icon);
    if (!write_png(file, icon.webp))
      std::fprintf(stderr, "catalog-scan: cannot write %s\n", file.c_str());
  }
  std::printf("%zu apps, %zu extracted, %zu stale, %zu writes\n", report->apps, report->extracted,
              report->stale, report->writes);
  return 0;
}
