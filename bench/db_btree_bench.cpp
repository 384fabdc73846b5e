// orbdb's set-shape B-tree map beside LMDB and SQLite, all in one run on one directory:
//   (a) 200,000 random u64 keys inserted in one transaction, then a durable commit
//       (LMDB: one transaction of mdb_put with 8-byte keys; SQLite: one transaction into
//       a WITHOUT ROWID integer-key table, WAL, synchronous=FULL);
//   (b) 200,000 random point lookups of present keys on the committed data (orbdb: seek,
//       then the entry at the cursor).
// Built by bench/CMakeLists.txt where LMDB and SQLite are installed (bench/db_write.sh
// installs them); run: build-bench/bench/db_btree_bench [--dir DIR].
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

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
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/task/block_on.h"

namespace {

using Clock = std::chrono::steady_clock;
using SetMap = orbdb::DBConstSizeBTreeMap<orbdb::SetShape>;
using Ed = orbdb::BTreeMapEditor<orbdb::SetShape>;
constexpr size_t kKeys = 200000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_btree_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// --- orbdb ---------------------------------------------------------------------------------

orblib::Future<orbdb::DBResult<orbdb::BoxId>> ours_insert(std::shared_ptr<orbdb::ORBDBWith> db,
                                                          const std::vector<uint64_t>* keys) {
  auto nf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await nf;
  orbdb::BoxId id = 0;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto bf = v.create_box(0);
    auto box = co_await bf;
    if (!box) co_return std::unexpected(std::move(box).error());
    id = (*box)->id();
    auto cf = SetMap::create_default(v, *box);
    auto map = co_await cf;
    if (!map) co_return std::unexpected(std::move(map).error());
    auto of = Ed::open_locked(v, *map);
    auto ed = co_await of;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    for (uint64_t k : *keys) {
      auto inf = ed->insert(v, k);
      auto r = co_await inf;
      if (!r) co_return std::unexpected(std::move(r).error());
    }
    auto ff = ed->finish(v);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
  }
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto sf = v.apply_and_sync();
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
  }
  auto cf = ctx.commit();
  auto cr = co_await cf;
  if (!cr) co_return std::unexpected(std::move(cr).error());
  co_return id;
}

orblib::Future<orbdb::DBResult<size_t>> ours_lookup(std::shared_ptr<orbdb::ORBDBWith> db,
                                                    orbdb::BoxId id,
                                                    const std::vector<uint64_t>* probes) {
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto bf = ctx.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  auto mf = SetMap::load(ctx, *box);
  auto map = co_await mf;
  if (!map) co_return std::unexpected(std::move(map).error());
  auto of = Ed::open_locked(ctx, *map);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  size_t found = 0;
  for (uint64_t k : *probes) {
    auto sf = ed->contains(ctx, k);
    auto r = co_await sf;
    if (!r) co_return std::unexpected(std::move(r).error());
    found += *r ? 1 : 0;
  }
  co_return found;
}

// --- LMDB ----------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

std::pair<double, double> run_lmdb(const std::string& dir, const std::vector<uint64_t>& keys,
                                   const std::vector<uint64_t>& probes) {
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env_create");
  lmdb_check(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  const std::string path = dir + "/lmdb.db";
  lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
  for (uint64_t k : keys) {
    MDB_val key{8, &k};
    MDB_val val{0, nullptr};
    const int rc = mdb_put(txn, dbi, &key, &val, 0);
    lmdb_check(rc, "put");
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
  const double ins = ms_since(t0);
  t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  size_t found = 0;
  for (uint64_t k : probes) {
    MDB_val key{8, &k};
    MDB_val val;
    found += mdb_get(txn, dbi, &key, &val) == MDB_SUCCESS ? 1 : 0;
  }
  mdb_txn_abort(txn);
  const double look = ms_since(t0);
  if (found != probes.size()) die("lmdb lost keys");
  mdb_env_close(env);
  return {ins, look};
}

// --- SQLite --------------------------------------------------------------------------------

void sq(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
}

std::pair<double, double> run_sqlite(const std::string& dir, const std::vector<uint64_t>& keys,
                                     const std::vector<uint64_t>& probes) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, "PRAGMA synchronous=FULL");
  sq(db, "CREATE TABLE t (k INTEGER PRIMARY KEY) WITHOUT ROWID");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO t (k) VALUES (?)", -1, &ins, nullptr);
  auto t0 = Clock::now();
  sq(db, "BEGIN");
  for (uint64_t k : keys) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(k >> 1));
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sq(db, "COMMIT");
  const double insert_ms = ms_since(t0);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE k = ?", -1, &sel, nullptr);
  t0 = Clock::now();
  size_t found = 0;
  for (uint64_t k : probes) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(k >> 1));
    found += sqlite3_step(sel) == SQLITE_ROW ? 1 : 0;
    sqlite3_reset(sel);
  }
  const double look = ms_since(t0);
  sqlite3_finalize(sel);
  if (found != probes.size()) die("sqlite lost keys");
  sqlite3_close(db);
  return {insert_ms, look};
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = "/var/tmp";
  if (argc == 3 && std::string(argv[1]) == "--dir") parent = argv[2];
  std::string tmpl = parent + "/db_btree_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a work directory");
  const std::string dir = tmpl;

  std::mt19937_64 rng(16);
  std::vector<uint64_t> keys(kKeys);
  for (auto& k : keys) k = rng();
  std::vector<uint64_t> probes(kKeys);
  for (auto& p : probes) p = keys[rng() % keys.size()];

  auto created = orblib::block_on(orbdb::ORBDBWith::create({}, dir + "/orbdb.db"));
  if (!created) die(fmt::format("orbdb create: {}", created.error().to_string()));
  auto db = std::move(*created);
  auto t0 = Clock::now();
  auto id = orblib::block_on(ours_insert(db, &keys));
  if (!id) die(fmt::format("orbdb insert: {}", id.error().to_string()));
  const double ours_ins = ms_since(t0);
  t0 = Clock::now();
  auto found = orblib::block_on(ours_lookup(db, *id, &probes));
  if (!found || *found != probes.size()) die("orbdb lookups lost keys");
  const double ours_look = ms_since(t0);
  const auto [lmdb_ins, lmdb_look] = run_lmdb(dir, keys, probes);
  const auto [sqlite_ins, sqlite_look] = run_sqlite(dir, keys, probes);

  fmt::print("{} random u64 keys, directory {}\n", kKeys, dir);
  fmt::print("  {:<8} {:>12} {:>12}\n", "", "(a) ms", "(b) ms");
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "orbdb", ours_ins, ours_look);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "lmdb", lmdb_ins, lmdb_look);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "sqlite", sqlite_ins, sqlite_look);
  fmt::print("  orbdb/lmdb   (a) {:.2f}x  (b) {:.2f}x\n", ours_ins / lmdb_ins,
             ours_look / lmdb_look);
  fmt::print("  orbdb/sqlite (a) {:.2f}x  (b) {:.2f}x\n", ours_ins / sqlite_ins,
             ours_look / sqlite_look);
  std::filesystem::remove_all(dir);
  return 0;
}
