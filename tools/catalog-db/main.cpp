// catalog-db FILE dump
// catalog-db FILE add-icon APP_PATH MTIME [WxH]
// catalog-db FILE add-dir PATH [--flat] [--no-bookmark]
// catalog-db FILE add-raw-icon HEX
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
// add-dir appends a folder to the list with the folder's token (--no-bookmark: none);
// add-raw-icon appends the given bytes as an icon row (to try damaged rows).
// The module's lists are made in the file when it has none.
#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbgui/app_utils/bookmark.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/catalog/state.h"

using namespace tarnoli::system_apps;
using orblib::Future;
using orblib::Result;

namespace {

int usage() {
  std::fputs(
      "usage: catalog-db FILE dump\n"
      "       catalog-db FILE add-icon APP_PATH MTIME [WxH]\n"
      "       catalog-db FILE add-dir PATH [--flat] [--no-bookmark]\n"
      "       catalog-db FILE add-raw-icon HEX\n",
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

Future<Result<void>> store_list(orbdb::DBContextWriteView& v, const Opened& o) {
  auto sf = o.registry->set<ExtraDirList>(o.lists.cfgs, v);
  auto r = co_await sf;
  co_return r;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string& cmd = args[1];
  if (cmd != "dump" && cmd != "add-icon" && cmd != "add-dir" && cmd != "add-raw-icon") {
    return usage();
  }
  auto db = orblib::block_on(open_db(args[0]));
  if (!db) {
    std::fprintf(stderr, "catalog-db: %s\n", db.error().message().c_str());
    return 1;
  }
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
  } else {
    if (args.size() < 3) return usage();
    if (opened->list_error) {
      std::fprintf(stderr, "catalog-db: the stored list does not decode: %s\n",
                   opened->list_error->message().c_str());
      return 1;
    }
    ExtraDirCfg d{args[2], true, true, {}};
    bool with_token = true;
    for (size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--flat") {
        d.recursive = false;
      } else if (args[i] == "--no-bookmark") {
        with_token = false;
      } else {
        return usage();
      }
    }
    if (with_token) {
      auto token = orbgui::make_bookmark(d.path);
      if (!token) {
        std::fprintf(stderr, "catalog-db: %s\n", token.error().message().c_str());
        return 1;
      }
      d.bookmark = std::move(*token);
    }
    auto list = opened->registry->find_cfg<ExtraDirList>();
    ExtraDirList next = list ? *list : ExtraDirList{};
    next.dirs.push_back(std::move(d));
    opened->registry->set_cfg(std::move(next));
    done = orblib::block_on(
        in_write(*db, [&](orbdb::DBContextWriteView& v) { return store_list(v, *opened); }));
  }
  if (!done) {
    std::fprintf(stderr, "catalog-db: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
