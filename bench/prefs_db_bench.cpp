// The preferences database's opens beside their floor and peer, one run, plain output (use a
// Release build; bench/prefs_db.sh builds and runs it):
//  (a) a warm PrefsDB::open (another handle keeps the database open: a registry hit) beside
//      realpath of the same path, the canonicalisation every open starts with;
//  (b) a cold open (nothing of the process holds the file: open, load, schema, release)
//      beside SQLite opening a file that holds the same 1,000 bookmark rows and reading every
//      row; ours opens the database and reads the same rows from its bookmark list.
//
//   prefs_db_bench [--dir DIR] [--quick]
//     --dir   where the files go (default: a fresh directory under /var/tmp, on a disk)
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbgui/app_utils/bookmark.h"
#include "orbgui/app_utils/prefs_db.h"
#include "orblib/task/block_on.h"

namespace {

using namespace orbgui;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRows = 1000;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "prefs_db_bench: {}\n", what);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The options of the program's opens without the idle clean, whose task would keep the
// database open for seconds after each release and turn every cold open into a warm one.
orbdb::DBOptions cold_options() {
  orbdb::DBOptions o = prefs_db_options();
  o.idle_clean_ms.reset();
  return o;
}

void bench_warm(const fs::path& dir, int rounds) {
  const fs::path path = dir / "warm" / "prefs.db";
  fs::create_directories(path.parent_path());
  auto keep = orblib::block_on(PrefsDB::open(path));
  if (!keep) die(keep.error().message());
  constexpr int kBatch = 2000;
  std::vector<double> open_ns, realpath_ns;
  for (int r = 0; r < rounds; ++r) {
    open_ns.push_back(time_us([&] {
                        for (int i = 0; i < kBatch; ++i) {
                          auto h = orblib::block_on(PrefsDB::open(path));
                          if (!h) die(h.error().message());
                        }
                      }) *
                      1000 / kBatch);
    realpath_ns.push_back(time_us([&] {
                            for (int i = 0; i < kBatch; ++i) {
                              char* c = ::realpath(path.c_str(), nullptr);
                              if (!c) die("realpath");
                              std::free(c);
                            }
                          }) *
                          1000 / kBatch);
  }
  const double o = median(open_ns), f = median(realpath_ns);
  fmt::print("(a) warm PrefsDB::open (registry hit): median {:.0f} ns\n", o);
  fmt::print("    realpath of the same path:         median {:.0f} ns\n", f);
  fmt::print("    ratio {:.2f} (target <= 1.5)\n", o / f);
}

// Rows as the program stores them: a folder path, its token, the permission version.
std::vector<std::string> bookmark_rows(const fs::path& dir) {
  const fs::path folders = dir / "folders";
  std::vector<std::string> rows;
  for (int i = 0; i < kRows; ++i) {
    const fs::path f = folders / fmt::format("Applications {:04}", i);
    fs::create_directories(f);
    auto token = make_bookmark(f);
    if (!token) die(token.error().message());
    std::string row = fmt::format(R"({{"path":"{}","bookmark":[)", f.string());
    for (size_t b = 0; b < token->size(); ++b) {
      row += fmt::format("{}{}", b == 0 ? "" : ",", (*token)[b]);
    }
    row += R"(],"app_perm_ver":1})";
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Sqlite {
  sqlite3* db = nullptr;
  void check(int rc, const char* what) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      die(fmt::format("sqlite {}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
  }
};

void sqlite_fill(const fs::path& path, const std::vector<std::string>& rows) {
  Sqlite s;
  s.check(sqlite3_open(path.c_str(), &s.db), "open");
  s.check(sqlite3_exec(s.db, "CREATE TABLE bookmarks(row BLOB NOT NULL); BEGIN", nullptr, nullptr,
                       nullptr),
          "create");
  sqlite3_stmt* insert = nullptr;
  s.check(sqlite3_prepare_v2(s.db, "INSERT INTO bookmarks(row) VALUES(?1)", -1, &insert, nullptr),
          "prepare");
  for (const std::string& r : rows) {
    s.check(sqlite3_bind_blob(insert, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC),
            "bind");
    s.check(sqlite3_step(insert), "insert");
    s.check(sqlite3_reset(insert), "reset");
  }
  sqlite3_finalize(insert);
  s.check(sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(s.db);
}

// Open, read every row's bytes, close: what the bookmark loader does at start-up.
size_t sqlite_cold_read(const fs::path& path) {
  Sqlite s;
  s.check(sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE, nullptr), "open");
  sqlite3_stmt* q = nullptr;
  s.check(sqlite3_prepare_v2(s.db, "SELECT row FROM bookmarks", -1, &q, nullptr), "prepare");
  size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    bytes += static_cast<size_t>(sqlite3_column_bytes(q, 0));
    if (sqlite3_column_blob(q, 0) == nullptr) die("sqlite row");
  }
  s.check(rc, "select");
  sqlite3_finalize(q);
  sqlite3_close(s.db);
  return bytes;
}

orblib::Future<orbdb::DBResult<orbdb::BytesListCore>> bookmark_list(orbdb::DBContextWriteView& v) {
  const orbdb::DBPath path({orbdb::DBPathSeg(kBookmarkListName)});
  auto of = orbdb::BytesListLoose::open(v, path, kBookmarkListCfg);
  auto r = co_await of;
  co_return r;
}

void fill_bookmarks(const PrefsDB& h, const std::vector<std::string>& rows) {
  using orblib::block_on;
  auto ctx = block_on(h.db()->new_write_ctx());
  {
    auto v = block_on(ctx.lock());
    auto list = block_on(bookmark_list(v));
    if (!list) die(list.error().to_string());
    auto ed = block_on(orbdb::BytesListCoreEditor::open(*list, v));
    if (!ed) die(ed.error().to_string());
    for (const std::string& r : rows) {
      auto p =
          block_on(ed->push(v, std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size())));
      if (!p) die(p.error().to_string());
    }
    if (auto saved = block_on(ed->save(v)); !saved) die(saved.error().to_string());
    if (auto a = block_on(v.apply_and_sync()); !a) die(a.error().to_string());
  }
  if (auto c = block_on(ctx.commit()); !c) die(c.error().to_string());
}

// Every bookmark row's bytes, read as the launcher's loader reads them.
size_t read_bookmarks(const PrefsDB& h) {
  using orblib::block_on;
  auto ctx = block_on(h.db()->new_write_ctx());
  auto v = block_on(ctx.lock());
  auto list = block_on(bookmark_list(v));
  if (!list) die(list.error().to_string());
  auto it = block_on(list->val_iter(v));
  if (!it) die(it.error().to_string());
  size_t bytes = 0;
  for (;;) {
    auto n = block_on(it->next(v));
    if (!n) die(n.error().to_string());
    if (!*n) break;
    bytes += (*n)->second.size();
  }
  return bytes;
}

void bench_cold(const fs::path& dir, int rounds) {
  const std::vector<std::string> rows = bookmark_rows(dir);
  size_t row_bytes = 0;
  for (const auto& r : rows) row_bytes += r.size();
  const fs::path lite = dir / "bookmarks.sqlite";
  sqlite_fill(lite, rows);
  const fs::path ours = dir / "cold" / "prefs.db";
  fs::create_directories(ours.parent_path());
  {
    auto first = orblib::block_on(PrefsDB::open_with(ours, cold_options(), PrefsDBClock::real()));
    if (!first) die(first.error().message());
    fill_bookmarks(*first, rows);
  }
  std::vector<double> ours_us, lite_us;
  const uint64_t syncs_before = orbdb::FileStorage::sync_count();
  for (int r = 0; r < rounds; ++r) {
    ours_us.push_back(time_us([&] {
      auto h = orblib::block_on(PrefsDB::open_with(ours, cold_options(), PrefsDBClock::real()));
      if (!h) die(h.error().message());
      if (read_bookmarks(*h) != row_bytes) die("bookmark rows");
    }));
    lite_us.push_back(time_us([&] {
      if (sqlite_cold_read(lite) != row_bytes) die("sqlite rows");
    }));
  }
  const double syncs =
      static_cast<double>(orbdb::FileStorage::sync_count() - syncs_before) / rounds;
  const double o = median(ours_us), l = median(lite_us);
  fmt::print("(b) cold PrefsDB::open + read {} rows:     median {:.0f} us, {:.1f} syncs\n", kRows,
             o, syncs);
  fmt::print("    SQLite open + read {} rows ({} bytes):    median {:.0f} us\n", kRows, row_bytes,
             l);
  fmt::print("    ratio {:.2f} (target <= 1, and <= 5000 us)\n", o / l);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = "/var/tmp";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      die(fmt::format("unknown argument {}", argv[i]));
    }
  }
  std::string tmpl = (base / "prefs_db_bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + base.string());
  const fs::path dir = tmpl;
  bench_warm(dir, quick ? 5 : 31);
  bench_cold(dir, quick ? 11 : 101);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
