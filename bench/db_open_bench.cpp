// Opening a database of 20 collections beside SQLite and LMDB, one run, the files in the
// page cache (each is opened once untimed first), the three opened in turn every round:
//   orbdb:  ORBDBWith::load, then in one write context the sub-schema "tarnoli" and its 20
//           collections by name (10 bytes lists through BytesListLoose::open, 10 pair-shape
//           B-tree maps through get_or_create_item and load), committed; then the same with
//           one read from each (the editor's get of a row, a map's seek_ge_key); the load
//           alone beside them;
//   SQLite: sqlite3_open_v2, then one point select on each of 20 tables (10 of blobs, 10 of
//           integer pairs), each statement prepared, stepped and finalised;
//   LMDB:   mdb_env_open, a read transaction, 20 mdb_dbi_open, one mdb_get each.
// Each list holds 200 values of 100 B to 2 KiB, each map 1,000 pairs; the peers hold the
// same. Closing is not timed. The collection registry is emptied between orbdb rounds
// (untimed), so every round opens as a fresh process does.
// Built by bench/CMakeLists.txt where LMDB and SQLite are installed (bench/db_write.sh
// installs them); run pinned: taskset -c N build-bench/bench/db_open_bench [--dir DIR]
// [--rounds N].
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orblib/task/block_on.h"

namespace {

using namespace orbdb;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Both fills and both read loops run over these two counts, and lmdb_env sizes its limit on named
// databases from their sum.
constexpr int kLists = 10;
constexpr int kMaps = 10;
constexpr uint64_t kValues = 200;
// Keys are spaced by three, so a map holds 0, 3, 6 up to 2997 and two absent keys lie between
// neighbours.
constexpr uint64_t kPairs = 1000;

// Leaves through std::exit, so locals of the calling functions are not destroyed. Because it never
// returns, callers may go on to use a result straight after the check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_open_bench: %s\n", what.c_str());
  std::exit(1);
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Takes a copy because it sorts. For an even count it gives the upper of the two middle samples:
// 300 rounds yield index 150, the 151st smallest. The vector must not be empty, which main ensures
// by running at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string list_name(int i) {
  return fmt::format("list{}", i);
}
std::string map_name(int i) {
  return fmt::format("map{}", i);
}

// The content depends on the list and row alone, so every engine is filled with identical bytes
// without keeping them in memory. Lengths run from 100 to 100 + 1948 = 2048. Seeds stay distinct
// while row is below 1000003: list 1, row 0 gives 1000003.
Bytes value(int list, uint64_t row) {
  std::mt19937_64 rng(static_cast<uint64_t>(list) * 1000003 + row);
  Bytes b(100 + rng() % 1949);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % 26 + 'a');
  return b;
}
// Mixes the map number in, so a read from the wrong map shows up as a wrong value. Key 1839 in map
// 2 gives 1839 * 31 + 2 = 57011.
uint64_t pair_value(int map, uint64_t key) {
  return key * 31 + static_cast<uint64_t>(map);
}
// The row and the key each round reads.
constexpr uint64_t kReadRow = 117;
// This is 1839, the pair at index 613. It must stay a multiple of three below 3 * kPairs, or the
// exact lookups in SQLite and LMDB find nothing.
constexpr uint64_t kReadKey = 3 * 613;

// --- orbdb --------------------------------------------------------------------------------

template <class T>
T must(DBResult<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}
// A separate overload because a void result has no value to move out; as a non-template it is
// preferred over the template for DBResult<void>.
void must(DBResult<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
}

// Builds the whole database in one write context, so all 20 collections arrive with a single
// commit. Errors travel back through the result, except for the root schema, where must ends the
// process. The path is taken by value and so lives in the coroutine's frame across suspensions.
orblib::Future<DBResult<void>> fill_ours(std::string path) {
  auto cf = ORBDBWith::create({}, path);
  auto db = co_await cf;
  if (!db) co_return std::unexpected(std::move(db).error());
  auto nf = (*db)->new_write_ctx();
  auto ctx = co_await nf;
  {
    // The view lives only in this block, so it is destroyed before ctx.commit() runs below.
    auto lf = ctx.lock();
    auto v = co_await lf;
    const DBSchema root = must(DBSchema::root(**db), "root");
    auto af = root.open_schema(v, DBPathSeg("tarnoli"));
    auto app = co_await af;
    if (!app) co_return std::unexpected(std::move(app).error());
    for (int i = 0; i < kLists; ++i) {
      // open_ours rebuilds these names with the same helper; the two must agree for it to find
      // what was stored here.
      const DBPath path({DBPathSeg(list_name(i))});
      auto of = BytesListLoose::open(v, *app, path, {});
      auto list = co_await of;
      if (!list) co_return std::unexpected(std::move(list).error());
      auto ef = BytesListCoreEditor::open(*list, v);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      // Rows are pushed in ascending order so that position r in the list holds value(i, r). The
      // read of kReadRow and its comparison with the peers depend on that.
      for (uint64_t r = 0; r < kValues; ++r) {
        const Bytes b = value(i, r);
        auto pf = ed->push(v, b);
        auto p = co_await pf;
        if (!p) co_return std::unexpected(std::move(p).error());
      }
      auto sf = ed->save(v);
      auto s = co_await sf;
      if (!s) co_return s;
    }
    for (int i = 0; i < kMaps; ++i) {
      auto gf = app->get_or_create_item(v, DBPathSeg(map_name(i)));
      auto item = co_await gf;
      if (!item) co_return std::unexpected(std::move(item).error());
      // The map is created inside the box of its named item; open_ours later loads it from the box
      // of the item with the same name.
      auto mf = DBConstSizeBTreeMap<PairShape>::create_default(v, item->box);
      auto map = co_await mf;
      if (!map) co_return std::unexpected(std::move(map).error());
      auto ef = BTreeMapEditor<PairShape>::open_locked(v, *map);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      for (uint64_t k = 0; k < kPairs; ++k) {
        auto insf = ed->insert_pair(v, k * 3, pair_value(i, k * 3));
        auto ins = co_await insf;
        if (!ins) co_return std::unexpected(std::move(ins).error());
      }
      auto ff = ed->finish(v);
      auto f = co_await ff;
      if (!f) co_return f;
    }
    // Called on the view, so it has to happen before the block ends, and after every editor has
    // been saved or finished.
    auto yf = v.apply_and_sync();
    auto y = co_await yf;
    if (!y) co_return y;
  }
  auto kf = ctx.commit();
  auto k = co_await kf;
  co_return k;
}

struct OursTimes {
  // Both times start from the same instant, so load_us is a part of all_us and the two must not be
  // added.
  double load_us = 0, all_us = 0;
  // Stays 0 unless the round reads. Otherwise it is ten row lengths plus ten pair values, the
  // latter coming to 10 * 57009 + 45 = 570135.
  uint64_t sum = 0;
};

// The open as the application makes it at start-up, timed inside one task: the runtime's
// hand-off from the plain thread is paid once, as a caller that is itself a task would not.
orblib::Future<DBResult<OursTimes>> open_ours(std::string path, bool read) {
  OursTimes t;
  const auto t0 = Clock::now();
  auto lf = ORBDBWith::load({}, path);
  auto db = co_await lf;
  if (!db) co_return std::unexpected(std::move(db).error());
  // Taken before the write context is made, so it covers the load alone.
  t.load_us = us_since(t0);
  auto nf = (*db)->new_write_ctx();
  auto ctx = co_await nf;
  {
    auto vf = ctx.lock();
    auto v = co_await vf;
    const DBSchema root = must(DBSchema::root(**db), "root");
    auto af = root.open_schema(v, DBPathSeg("tarnoli"));
    auto app = co_await af;
    if (!app) co_return std::unexpected(std::move(app).error());
    for (int i = 0; i < kLists; ++i) {
      const DBPath path({DBPathSeg(list_name(i))});
      auto of = BytesListLoose::open(v, *app, path, {});
      auto list = co_await of;
      if (!list) co_return std::unexpected(std::move(list).error());
      // Without reads the list is still opened, but no editor is built, so the editor's cost falls
      // only into the reading rounds.
      if (!read) continue;
      auto ef = BytesListCoreEditor::open(*list, v);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      auto gf = ed->get(v, kReadRow);
      auto got = co_await gf;
      if (!got) co_return std::unexpected(std::move(got).error());
      // Two levels are checked: the outer result carries a failure of the call, the inner one is
      // empty when there is no such row.
      if (!*got) die("orbdb row missing");
      // Adds the length, not the content, to match what the SQLite and LMDB rounds add for a blob.
      t.sum += (*got)->size();
    }
    for (int i = 0; i < kMaps; ++i) {
      auto gf = app->get_or_create_item(v, DBPathSeg(map_name(i)));
      auto item = co_await gf;
      if (!item) co_return std::unexpected(std::move(item).error());
      auto mf = DBConstSizeBTreeMap<PairShape>::load(v, item->box);
      auto map = co_await mf;
      if (!map) co_return std::unexpected(std::move(map).error());
      if (!read) continue;
      auto ef = BTreeMapEditor<PairShape>::open_locked(v, *map);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      auto sf = ed->seek_ge_key(v, kReadKey);
      auto s = co_await sf;
      if (!s) co_return std::unexpected(std::move(s).error());
      auto cur = ed->current();
      // Comparing the value also proves that the seek stopped on the exact key. The next pair, key
      // 1842, would give 57102 + i instead of 57009 + i, and no map number up to 9 bridges that
      // gap of 93.
      if (!cur || !*cur || (*cur)->second != pair_value(i, kReadKey)) die("orbdb pair missing");
      t.sum += (*cur)->second;
    }
  }
  auto cf = ctx.commit();
  auto c = co_await cf;
  if (!c) co_return std::unexpected(std::move(c).error());
  // Includes the commit of the context, but not the release of the database handle, which is still
  // held here.
  t.all_us = us_since(t0);
  co_return t;
}

// Runs one open to completion from the plain thread. The times are already fixed inside the task
// when the registry is emptied, so the reset does not count.
OursTimes round_ours(const std::string& path, bool read) {
  OursTimes t = must(orblib::block_on(open_ours(path, read)), "orbdb open");
  // The handle is gone with the task; the next load must find the file unlocked.
  collection_rw_lock::reset_for_tests();
  return t;
}

// --- SQLite -------------------------------------------------------------------------------

void sq(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite may leave the message null, hence the fallback text. The message is not freed because
    // die ends the process.
    die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
}

// All tables are filled inside one transaction, which avoids a commit per row.
void fill_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, "BEGIN");
  for (int i = 0; i < kLists; ++i) {
    sq(db, fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, v BLOB)", list_name(i)).c_str());
    sqlite3_stmt* st = nullptr;
    const std::string ins = fmt::format("INSERT INTO {}(id, v) VALUES(?1, ?2)", list_name(i));
    if (sqlite3_prepare_v2(db, ins.c_str(), -1, &st, nullptr) != SQLITE_OK) die("prepare");
    for (uint64_t r = 0; r < kValues; ++r) {
      const Bytes b = value(i, r);
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(r));
      // SQLITE_TRANSIENT makes SQLite take its own copy; the binding outlives b, as sqlite3_reset
      // keeps bindings.
      sqlite3_bind_blob(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) die("insert");
      sqlite3_reset(st);
    }
    // sqlite3_close refuses to close a connection that still has unfinalised statements.
    sqlite3_finalize(st);
  }
  for (int i = 0; i < kMaps; ++i) {
    sq(db, fmt::format("CREATE TABLE {}(k INTEGER PRIMARY KEY, v INTEGER)", map_name(i)).c_str());
    sqlite3_stmt* st = nullptr;
    const std::string ins = fmt::format("INSERT INTO {}(k, v) VALUES(?1, ?2)", map_name(i));
    if (sqlite3_prepare_v2(db, ins.c_str(), -1, &st, nullptr) != SQLITE_OK) die("prepare");
    for (uint64_t k = 0; k < kPairs; ++k) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(k * 3));
      sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(pair_value(i, k * 3)));
      if (sqlite3_step(st) != SQLITE_DONE) die("insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  sq(db, "COMMIT");
  // Closing the last connection moves the WAL's content into the main file, so the file size main
  // prints covers the data.
  sqlite3_close(db);
}

// Adds to sum without clearing it; the caller supplies the starting value.
double round_sqlite(const std::string& path, uint64_t& sum) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("sqlite open");
  }
  // Prepares afresh for each table, as a newly started process would. The first prepare also bears
  // the reading of the schema, which SQLite puts off at open.
  auto one = [&](const std::string& sql, uint64_t key, bool blob) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("prepare");
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(key));
    if (sqlite3_step(st) != SQLITE_ROW) die("sqlite row missing");
    // The column must be read before the statement is finalised, which ends the row's lifetime.
    sum += blob ? static_cast<uint64_t>(sqlite3_column_bytes(st, 0))
                : static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  };
  for (int i = 0; i < kLists; ++i) {
    one(fmt::format("SELECT v FROM {} WHERE id = ?1", list_name(i)), kReadRow, true);
  }
  for (int i = 0; i < kMaps; ++i) {
    one(fmt::format("SELECT v FROM {} WHERE k = ?1", map_name(i)), kReadKey, false);
  }
  const double us = us_since(t0);
  sqlite3_close(db);
  return us;
}

// --- LMDB ---------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

// Shared by the fill and the timed rounds, so both use the same limits. LMDB wants the number of
// named databases set before the environment is opened.
MDB_env* lmdb_env(const std::string& path) {
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env_create");
  lmdb_check(mdb_env_set_maxdbs(env, kLists + kMaps), "maxdbs");
  // 8 MiB, a hard ceiling on the data: a put beyond it fails. The list values need at most 10 *
  // 200 * 2048 = 4,096,000 bytes, so raising the counts or lengths may call for a larger map.
  lmdb_check(mdb_env_set_mapsize(env, size_t{1} << 23), "mapsize");
  // MDB_NOSUBDIR makes the path the data file itself, which is why main can ask for its size
  // directly.
  lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
  return env;
}

void fill_lmdb(const std::string& path) {
  MDB_env* env = lmdb_env(path);
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  // One index covers both kinds: 0 to 9 are lists, 10 to 19 are maps, so i = 12 stands for map 2.
  for (int i = 0; i < kLists + kMaps; ++i) {
    const bool list = i < kLists;
    const std::string name = list ? list_name(i) : map_name(i - kLists);
    MDB_dbi dbi;
    // MDB_INTEGERKEY compares keys as native integers, so all keys of a database must have the
    // same size; here each is a uint64_t.
    lmdb_check(mdb_dbi_open(txn, name.c_str(), MDB_CREATE | MDB_INTEGERKEY, &dbi), "dbi_open");
    for (uint64_t r = 0; r < (list ? kValues : kPairs); ++r) {
      uint64_t key = list ? r : r * 3;
      // For a list the map number is negative and the result goes unused; only the map branch
      // below stores pv.
      uint64_t pv = pair_value(i - kLists, key);
      const Bytes b = list ? value(i, r) : Bytes{};
      MDB_val k{sizeof key, &key};
      // The cast is needed because MDB_val holds a non-const pointer; mdb_put copies the bytes, so
      // the locals may go away after the call.
      MDB_val v =
          list ? MDB_val{b.size(), const_cast<uint8_t*>(b.data())} : MDB_val{sizeof pv, &pv};
      lmdb_check(mdb_put(txn, dbi, &k, &v, 0), "put");
    }
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
  mdb_env_close(env);
}

double round_lmdb(const std::string& path, uint64_t& sum) {
  const auto t0 = Clock::now();
  MDB_env* env = lmdb_env(path);
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  for (int i = 0; i < kLists + kMaps; ++i) {
    const bool list = i < kLists;
    const std::string name = list ? list_name(i) : map_name(i - kLists);
    MDB_dbi dbi;
    // Without MDB_CREATE a missing name is reported as an error, and a read-only transaction could
    // not create one anyway.
    lmdb_check(mdb_dbi_open(txn, name.c_str(), MDB_INTEGERKEY, &dbi), "dbi_open");
    uint64_t key = list ? kReadRow : kReadKey;
    MDB_val k{sizeof key, &key}, v;
    lmdb_check(mdb_get(txn, dbi, &k, &v), "get");
    uint64_t pv = 0;
    // Copied out because LMDB does not promise 8-byte alignment for values, and v points into the
    // map only while the transaction lasts.
    if (!list) std::memcpy(&pv, v.mv_data, sizeof pv);
    sum += list ? v.mv_size : pv;
  }
  // Aborting is a normal end for a read transaction, with nothing to lose. It must precede
  // mdb_env_close, and its cost is part of the measured time.
  mdb_txn_abort(txn);
  const double us = us_since(t0);
  mdb_env_close(env);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = "/var/tmp";
  int rounds = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      base = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // Text that is not a number becomes 0 in atoi and is raised to 1, so the medians have at
      // least one sample.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      // Also reached when --dir or --rounds comes last with no value after it.
      die(fmt::format("unknown argument {}", argv[i]));
    }
  }
  // mkdtemp overwrites the six X characters in place, so it needs this writable string.
  std::string tmpl = (base / "db_open_bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  const std::string ours = (dir / "orbdb.db").string();
  const std::string lite = (dir / "sqlite.db").string();
  const std::string lmdb = (dir / "lmdb.mdb").string();
  must(orblib::block_on(fill_ours(ours)), "orbdb fill");
  collection_rw_lock::reset_for_tests();
  fill_sqlite(lite);
  fill_lmdb(lmdb);

  // Untimed first rounds: the files come into the page cache, the code into the caches.
  uint64_t lite_sum = 0, lmdb_sum = 0;
  const uint64_t ours_sum = round_ours(ours, true).sum;
  // Warms the path without reads as well; its sum is 0 and is therefore not compared.
  round_ours(ours, false);
  round_sqlite(lite, lite_sum);
  round_lmdb(lmdb, lmdb_sum);
  // Equal sums show that the three engines returned matching row lengths and pair values before
  // anything is timed.
  if (ours_sum != lite_sum || ours_sum != lmdb_sum) {
    die(fmt::format("the three read different values: {} {} {}", ours_sum, lite_sum, lmdb_sum));
  }

  std::vector<double> load, open_all, read_all, lite_us, lmdb_us;
  for (int r = 0; r < rounds; ++r) {
    // Each round opens orbdb twice, first without and then with reads. The load time is taken from
    // the first opening only.
    const OursTimes a = round_ours(ours, false);
    load.push_back(a.load_us);
    open_all.push_back(a.all_us);
    read_all.push_back(round_ours(ours, true).all_us);
    // Merely receives what the peers add up; the values were compared before the loop.
    uint64_t s = 0;
    lite_us.push_back(round_sqlite(lite, s));
    lmdb_us.push_back(round_lmdb(lmdb, s));
  }
  const double l = median(load), o = median(open_all), rd = median(read_all);
  const double q = median(lite_us), m = median(lmdb_us);
  fmt::print("database of {} bytes lists ({} values) and {} maps ({} pairs), {} rounds, medians\n",
             kLists, kValues, kMaps, kPairs, rounds);
  fmt::print("  files: orbdb {} B, SQLite {} B, LMDB {} B\n", fs::file_size(ours),
             fs::file_size(lite), fs::file_size(lmdb));
  fmt::print("orbdb  load                                   {:8.1f} us\n", l);
  fmt::print("orbdb  load + sub-schema + 20 opens           {:8.1f} us  (target < 1000)\n", o);
  fmt::print("orbdb  the same + one read each               {:8.1f} us\n", rd);
  fmt::print("SQLite open + 20 point selects                {:8.1f} us\n", q);
  fmt::print("LMDB   env open + 20 dbi_open + 20 gets       {:8.1f} us\n", m);
  // The first two ratios set orbdb's opens without reads against peer times that include their
  // reads; the last two compare like with like.
  fmt::print("ratios: opens {:.2f}x SQLite, {:.2f}x LMDB; with the reads {:.2f}x, {:.2f}x\n", o / q,
             o / m, rd / q, rd / m);
  // Removes only the directory made by mkdtemp, never the one given with --dir.
  fs::remove_all(dir);
  return 0;
}
