// catalog-db FILE dump
// catalog-db FILE add-icon APP_PATH MTIME [WxH]
// catalog-db FILE add-dir PATH [--recursive] [--show-latest] [--no-bookmark]
// catalog-db FILE rm-dir PATH
// catalog-db FILE add-raw-icon HEX
// catalog-db FILE watch
// catalog-db FILE export
// catalog-db FILE import JSON_FILE
//
// dump prints one line per icon row, then the extra-folder list; a bookmark token shows as
// its length only (tokens are access grants and stay out of output):
//   icon 0 /opt/A.app mtime=5 webp=38 4x3
//   icon 1 /opt/B.app mtime=0 webp=0 -
//   icon 2 error: expected map, got sequence
//   dirs 1
//   dir /opt/apps recursive=true show_latest=true bookmark=41
// A row that does not decode is reported on its line and the dump goes on; the exit status
// is then 1. add-icon appends an icon row (a transparent WxH lossless WebP, or no icon);
// add-raw-icon appends the given bytes as an icon row (to try damaged rows).
//
// The others run the module itself over the XDG folders of the environment: add-dir (a flat
// folder unless --recursive; with the folder's token unless --no-bookmark) and rm-dir (every
// entry of that path, component by component) store the list through update_extra_dirs,
// import reads the module's value ({"extra_dirs": [...]}) through import_cfg; each then waits
// for the restart's scan. export prints the module's value. watch starts the module and
// prints one line per scan until interrupted:
//   scan 1: 212 apps, 40 extracted, 96 ms
// The module's lists are made in the file when it has none.
#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbgui/app_utils/bookmark.h"
#include "orbgui/app_utils/json_record.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"
#include "tarnoli/modules/system_apps/lifecycle/module.h"
#include "tarnoli/modules/system_apps/lifecycle/monitor.h"
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

using namespace tarnoli::system_apps;
using orblib::Future;
using orblib::Result;

namespace {

int usage() {
  std::fputs(
      "usage: catalog-db FILE dump\n"
      "       catalog-db FILE add-icon APP_PATH MTIME [WxH]\n"
      "       catalog-db FILE add-dir PATH [--recursive] [--show-latest] [--no-bookmark]\n"
      "       catalog-db FILE rm-dir PATH\n"
      "       catalog-db FILE add-raw-icon HEX\n"
      "       catalog-db FILE watch\n"
      "       catalog-db FILE export\n"
      "       catalog-db FILE import JSON_FILE\n",
      stderr);
  return 2;
}

Future<Result<orbdb::DBRef>> open_db(std::string path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto of = ec || size == 0 ? orbdb::ORBDBWith::create({}, path) : orbdb::ORBDBWith::load({}, path);
  auto db = co_await of;
  if (!db) co_return orblib::make_error("{}: {}", path, db.error().to_string());
  co_return *db;
}

// The lists, made when missing, and the registry with the list read back; a list row that
// does not decode is not fatal here, so the dump still shows the icon rows.
struct Opened {
  SystemAppsLists lists;
  std::shared_ptr<orbdb::PottedTys> registry;
  std::optional<orblib::Error> list_error;
};

Future<Result<Opened>> open_lists(orbdb::DBRef db) {
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  std::optional<Opened> out;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto of = SystemAppsLists::open(v);
    auto opened = co_await of;
    out = Opened{ORB_CO_TRY(std::move(opened)), orbdb::PottedTys::create(), std::nullopt};
    ORB_CO_TRY(register_system_apps_types(*out->registry));
    auto rf = out->registry->load(out->lists.cfgs, v);
    auto loaded = co_await rf;
    if (!loaded) out->list_error = loaded.error();
    if (!ctx.state().boxes.is_empty()) {
      auto af = v.apply();
      auto applied = co_await af;
      ORB_CO_TRY(std::move(applied));
      auto sf = v.apply_and_sync();
      auto synced = co_await sf;
      ORB_CO_TRY(std::move(synced));
    }
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return std::move(*out);
}

using Row = std::pair<uint64_t, std::vector<uint8_t>>;

Future<Result<std::vector<Row>>> read_rows(orbdb::DBRef db, orbdb::BytesListCore list) {
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto itf = list.val_iter(ctx);
  auto it = co_await itf;
  auto iter = ORB_CO_TRY(std::move(it));
  std::vector<Row> rows;
  while (true) {
    auto nf = iter.next(ctx);
    auto n = co_await nf;
    auto got = ORB_CO_TRY(std::move(n));
    if (!got) break;
    rows.emplace_back(got->first, std::vector<uint8_t>(got->second.begin(), got->second.end()));
  }
  co_return rows;
}

// Runs `body` in a write context of its own, made durable and committed.
template <class F>
Future<Result<void>> in_write(orbdb::DBRef db, F body) {
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto bf = body(v);
    auto done = co_await bf;
    ORB_CO_TRY(std::move(done));
    auto af = v.apply();
    auto applied = co_await af;
    ORB_CO_TRY(std::move(applied));
    auto sf = v.apply_and_sync();
    auto synced = co_await sf;
    ORB_CO_TRY(std::move(synced));
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return Result<void>{};
}

Future<Result<void>> push_row(orbdb::DBContextWriteView& v, orbdb::BytesListCore list,
                              std::vector<uint8_t> row) {
  auto ef = orbdb::BytesListCoreEditor::open(std::move(list), v);
  auto ed = co_await ef;
  auto editor = ORB_CO_TRY(std::move(ed));
  auto pf = editor.push(v, row);
  auto pushed = co_await pf;
  ORB_CO_TRY(std::move(pushed));
  auto rf = editor.rearrange(v);
  auto r = co_await rf;
  ORB_CO_TRY(std::move(r));
  co_return Result<void>{};
}

std::string dims_of(const std::vector<uint8_t>& webp) {
  if (webp.empty()) return "-";
  int w = 0, h = 0;
  if (WebPGetInfo(webp.data(), webp.size(), &w, &h) == 0) return "not-webp";
  return fmt::format("{}x{}", w, h);
}

int dump(const orbdb::DBRef& db, const Opened& o) {
  auto rows = orblib::block_on(read_rows(db, o.lists.icon_cache));
  if (!rows) {
    std::fprintf(stderr, "catalog-db: %s\n", rows.error().message().c_str());
    return 1;
  }
  int status = 0;
  for (const auto& [row, bytes] : *rows) {
    auto e = IconCacheEntry::deserialize(bytes);
    if (!e) {
      std::printf("icon %llu error: %s\n", static_cast<unsigned long long>(row),
                  e.error().to_string().c_str());
      status = 1;
      continue;
    }
    std::printf("icon %llu %s mtime=%llu webp=%zu %s\n", static_cast<unsigned long long>(row),
                e->app_path.c_str(), static_cast<unsigned long long>(e->icon_mtime), e->webp.size(),
                dims_of(e->webp).c_str());
  }
  if (o.list_error) {
    std::printf("dirs error: %s\n", o.list_error->message().c_str());
    return 1;
  }
  auto list = o.registry->find_cfg<ExtraDirList>();
  if (!list) {
    std::printf("dirs none\n");
    return status;
  }
  std::printf("dirs %zu\n", list->dirs.size());
  for (const ExtraDirCfg& d : list->dirs) {
    std::printf("dir %s recursive=%s show_latest=%s bookmark=%zu\n", d.path.c_str(),
                d.recursive ? "true" : "false", d.show_latest ? "true" : "false",
                d.bookmark.size());
  }
  return status;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A transparent image of the size "WxH" as lossless WebP.
std::optional<std::vector<uint8_t>> blank_webp(std::string_view size) {
  const size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u64(size.substr(0, x)), h = parse_u64(size.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0 || *w > 1024 || *h > 1024) return std::nullopt;
  std::vector<uint8_t> rgba(*w * *h * 4, 0);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba.data(), int(*w), int(*h), int(*w * 4), &out);
  if (n == 0) return std::nullopt;
  std::vector<uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

std::optional<std::vector<uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t b = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "catalog-db: %s\n", text.c_str());
  return 1;
}

// Waits for the restarts the store spawned (their scans included), then stops the monitor so
// the process can end.
void finish_module(SystemAppsState& state) {
  auto m = monitor_of(state);
  while (m->stats.restarts.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  orblib::block_on(stop_monitor(state));
  while (m->stats.poll_loops.load() != 0 || m->stats.listeners.load() != 0 ||
         m->stats.delayed_waiting.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int watch(SystemAppsState& state) {
  auto counters = std::make_shared<ScanCounters>();
  orblib::block_on(start(state, process_scan_env(), counters));
  auto m = monitor_of(state);
  uint64_t printed = 0, extracted = 0;
  for (;;) {
    const uint64_t done = m->stats.scans_done.load();
    if (done > printed) {
      printed = done;
      const uint64_t e = counters->extracted.load();
      std::printf("scan %llu: %zu apps, %llu extracted, %lld ms\n",
                  static_cast<unsigned long long>(done), state.v->lock()->app_list->size(),
                  static_cast<unsigned long long>(e - extracted),
                  static_cast<long long>(m->stats.last_scan_ms.load()));
      std::fflush(stdout);
      extracted = e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int module_command(const orbdb::DBRef& db, const std::vector<std::string>& args) {
  const std::string& cmd = args[1];
  auto opened = orblib::block_on(open_system_apps(db));
  if (!opened) return fail(opened.error().message());
  SystemAppsState& state = *opened;
  if (cmd == "watch") {
    if (args.size() != 2) return usage();
    return watch(state);
  }
  if (cmd == "export") {
    if (args.size() != 2) return usage();
    auto v = orblib::block_on(export_cfg(state));
    if (!v) return fail(v.error().message());
    std::printf("%s\n", v->dump(2).c_str());
    return 0;
  }
  set_monitor_driver(state, process_scan_env(), nullptr);
  Result<void> done;
  if (cmd == "import") {
    if (args.size() != 3) return usage();
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return fail(fmt::format("{}: cannot be read", args[2]));
    std::stringstream text;
    text << in.rdbuf();
    auto j =
        orbgui::json_record::parse(text.str(), {"path", "recursive", "show_latest", "bookmark"},
                                   orbgui::json_record::DuplicateScope::EveryObject);
    if (!j) return fail(j.error().message());
    done = orblib::block_on(import_cfg(state, std::move(*j)));
  } else if (cmd == "add-dir") {
    if (args.size() < 3) return usage();
    ExtraDirCfg d{args[2], false, false, {}};
    bool with_token = true;
    for (size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--recursive") {
        d.recursive = true;
      } else if (args[i] == "--show-latest") {
        d.show_latest = true;
      } else if (args[i] == "--no-bookmark") {
        with_token = false;
      } else {
        return usage();
      }
    }
    if (with_token) {
      auto token = orbgui::make_bookmark(d.path);
      if (!token) return fail(token.error().message());
      d.bookmark = std::move(*token);
    }
    std::vector<ExtraDirCfg> dirs = extra_dirs_from_config_blocking(state);
    dirs.push_back(std::move(d));
    done = orblib::block_on(update_extra_dirs(state, std::move(dirs)));
  } else {
    if (args.size() != 3) return usage();
    std::vector<ExtraDirCfg> dirs = extra_dirs_from_config_blocking(state);
    std::erase_if(dirs, [&](const ExtraDirCfg& d) { return same_path(d.path, args[2]); });
    done = orblib::block_on(update_extra_dirs(state, std::move(dirs)));
  }
  finish_module(state);
  if (!done) return fail(done.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& cmd = args[1];
  const bool module_cmd =
      cmd == "add-dir" || cmd == "rm-dir" || cmd == "watch" || cmd == "export" || cmd == "import";
  if (cmd != "dump" && cmd != "add-icon" && cmd != "add-raw-icon" && !module_cmd) return usage();
  auto db = orblib::block_on(open_db(args[0]));
  if (!db) {
    std::fprintf(stderr, "catalog-db: %s\n", db.error().message().c_str());
    return 1;
  }
  if (module_cmd) return module_command(*db, args);
  auto opened = orblib::block_on(open_lists(*db));
  if (!opened) {
    std::fprintf(stderr, "catalog-db: %s\n", opened.error().message().c_str());
    return 1;
  }
  if (cmd == "dump") {
    if (args.size() != 2) return usage();
    return dump(*db, *opened);
  }
  Result<void> done;
  if (cmd == "add-raw-icon") {
    if (args.size() != 3) return usage();
    auto row = hex_bytes(args[2]);
    if (!row) return usage();
    done = orblib::block_on(in_write(*db, [&](orbdb::DBContextWriteView& v) {
      return push_row(v, opened->lists.icon_cache, std::move(*row));
    }));
  } else if (cmd == "add-icon") {
    if (args.size() < 4 || args.size() > 5) return usage();
    const auto mtime = parse_u64(args[3]);
    if (!mtime) return usage();
    IconCacheEntry e{args[2], *mtime, {}};
    if (args.size() == 5) {
      auto webp = blank_webp(args[4]);
      if (!webp) return usage();
      e.webp = std::move(*webp);
    }
    auto row = e.serialize();
    if (!row) {
      std::fprintf(stderr, "catalog-db: %s\n", row.error().message().c_str());
      return 1;
    }
    done = orblib::block_on(in_write(*db, [&](orbdb::DBContextWriteView& v) {
      return push_row(v, opened->lists.icon_cache, std::move(*row));
    }));
  }
  if (!done) {
    std::fprintf(stderr, "catalog-db: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
