// orbdb's set-shape B-tree map beside LMDB and SQLite, all in one run on one directory:
//   (a) 200,000 random u64 keys inserted in one transaction, then a durable commit
//       (LMDB: one transaction of mdb_put with 8-byte keys; SQLite: one transaction into
//       a WITHOUT ROWID integer-key table, WAL, synchronous=FULL);
//   (b) 200,000 random point lookups of present keys on the committed data (orbdb: seek,
//       then the entry at the cursor);
// and its pair shape (u64 key, u64 value) beside LMDB with 8-byte values and SQLite with two
// integer columns:
//   (c) 200,000 random pairs inserted in one transaction, then a durable commit;
//   (d) 200,000 lower-bound lookups of present keys (orbdb: seek_ge_key; LMDB: a cursor's
//       MDB_SET_RANGE; SQLite: the first row at or after the key);
//   (e) 100,000 rounds of removing the pair at a present key and inserting a new pair, in
//       one transaction, then a durable commit.
// Built by bench/CMakeLists.txt where LMDB and SQLite are installed (bench/db_write.sh
// installs them); run: build-bench/bench/db_btree_bench [--dir DIR].
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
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
using PairMap = orbdb::DBConstSizeBTreeMap<orbdb::PairShape>;
using PEd = orbdb::BTreeMapEditor<orbdb::PairShape>;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
// The probe lists are built with the same length, so the lookup phases run 200,000 times too.
constexpr size_t kKeys = 200000;
// This must not exceed kKeys: main takes the first kChurn entries of a shuffled index over the
// kKeys pairs, and a larger count would read past its end.
constexpr size_t kChurn = 100000;

// Being noreturn, it lets a caller write a check such as `if (!id) die(...)` and use *id on the
// next line with no else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_btree_bench: %s\n", what.c_str());
  std::exit(1);
}

// The steady clock never steps back, so a change of the system time cannot distort a phase.
// Fractions are kept: 1,500 microseconds come back as 1.5.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// --- orbdb ---------------------------------------------------------------------------------

orblib::Future<orbdb::DBResult<orbdb::BoxId>> ours_insert(std::shared_ptr<orbdb::ORBDBWith> db,
                                                          const std::vector<uint64_t>* keys) {
  // The keys come by pointer and are read across suspensions, so the vector must outlive the
  // future; main owns it and waits in block_on. A step that fails hands its error back at once,
  // which leaves the coroutine before the commit.
  auto nf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await nf;
  orbdb::BoxId id = 0;
  {
    // The view, box, map and editor all live in this inner scope, so they are gone before the
    // context is locked again below.
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto bf = v.create_box(0);
    auto box = co_await bf;
    if (!box) co_return std::unexpected(std::move(box).error());
    // The id is copied out because the box handle ends with this scope; ours_lookup later finds
    // the map again through this number alone.
    id = (*box)->id();
    auto cf = SetMap::create_default(v, *box);
    auto map = co_await cf;
    if (!map) co_return std::unexpected(std::move(map).error());
    auto of = Ed::open_locked(v, *map);
    auto ed = co_await of;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    // Only failure is tested here. Whatever a successful insert carries is not read, so the loop
    // takes no notice of a repeated key.
    for (uint64_t k : *keys) {
      auto inf = ed->insert(v, k);
      auto r = co_await inf;
      if (!r) co_return std::unexpected(std::move(r).error());
    }
    // The editor is finished once, after the last insert and while the view it was given is still
    // alive; the changes are applied and synced only after that.
    auto ff = ed->finish(v);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
  }
  {
    // A fresh view is taken just for apply_and_sync, and the commit follows once it is gone. Both
    // steps fall inside the caller's clock, so (a) covers the durable write and not only the
    // edits.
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
  // Reading goes through a plain context instead of a write context. The path is box id, box, map,
  // editor, each step using the result of the one before, and one editor then serves all probes.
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
  // This counts probes, not distinct keys: the probes are drawn with repetition, so a key probed
  // twice adds 2. The caller expects exactly probes->size().
  size_t found = 0;
  for (uint64_t k : *probes) {
    auto sf = ed->contains(ctx, k);
    auto r = co_await sf;
    if (!r) co_return std::unexpected(std::move(r).error());
    found += *r ? 1 : 0;
  }
  co_return found;
}

// A write context on the pair map: `body` edits through the editor, then finish and a
// durable commit. With create, the map is made first; its box id comes back.
template <class Body>
orblib::Future<orbdb::DBResult<orbdb::BoxId>> ours_pair_tx(std::shared_ptr<orbdb::ORBDBWith> db,
                                                           orbdb::BoxId id, bool create,
                                                           Body body) {
  // `body` is handed the editor and view by reference and its future is awaited in this frame, so
  // both outlive it. An error from `body` returns before finish, apply_and_sync and commit are
  // reached.
  auto nf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await nf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    // The two branches get the map in different ways, so it is declared outside them. Each branch
    // either fills it or returns an error, which is why *map can be used below without a test.
    std::optional<orbdb::DBBTreeMapRaw<orbdb::PairShape>> map;
    // When creating, the incoming id is ignored and overwritten with that of the new box; main
    // passes 0. Otherwise the id must be one that an earlier creating call returned.
    if (create) {
      auto bf = v.create_box(0);
      auto box = co_await bf;
      if (!box) co_return std::unexpected(std::move(box).error());
      id = (*box)->id();
      auto cf = PairMap::create_default(v, *box);
      auto m = co_await cf;
      if (!m) co_return std::unexpected(std::move(m).error());
      map = std::move(*m);
    } else {
      auto bf = v.get_box(id);
      auto box = co_await bf;
      if (!box) co_return std::unexpected(std::move(box).error());
      auto mf = PairMap::load(v, *box);
      auto m = co_await mf;
      if (!m) co_return std::unexpected(std::move(m).error());
      map = std::move(*m);
    }
    auto of = PEd::open_locked(v, *map);
    auto ed = co_await of;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    auto bodyf = body(*ed, v);
    auto br = co_await bodyf;
    if (!br) co_return std::unexpected(std::move(br).error());
    // Here finish and apply_and_sync share one view, unlike in ours_insert, and the scope still
    // closes before the commit.
    auto ff = ed->finish(v);
    auto fr = co_await ff;
    if (!fr) co_return std::unexpected(std::move(fr).error());
    auto sf = v.apply_and_sync();
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
  }
  auto cf = ctx.commit();
  auto cr = co_await cf;
  if (!cr) co_return std::unexpected(std::move(cr).error());
  co_return id;
}

// The editor and view are references into the frame of ours_pair_tx, which awaits this future;
// finishing the editor and committing are left to that caller.
orblib::Future<orbdb::DBResult<void>> pair_inserts(PEd& ed, orbdb::DBContextWriteView& v,
                                                   const Pairs* pairs) {
  for (auto [k, x] : *pairs) {
    auto inf = ed.insert_pair(v, k, x);
    auto r = co_await inf;
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  co_return orbdb::DBResult<void>{};
}

// Replaces one pair per round, so the map keeps its size while its content moves. `fresh` is
// indexed by the same i as `gone` and must be at least as long.
orblib::Future<orbdb::DBResult<void>> pair_churn(PEd& ed, orbdb::DBContextWriteView& v,
                                                 const Pairs* gone, const Pairs* fresh) {
  for (size_t i = 0; i < gone->size(); ++i) {
    // The seek sets the position that remove_current then acts on, so nothing may move the editor
    // between the two. Only the key half of gone[i] is used; its value is not compared.
    auto sf = ed.seek_ge_key(v, (*gone)[i].first);
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
    auto rf = ed.remove_current(v);
    auto rr = co_await rf;
    if (!rr) co_return std::unexpected(std::move(rr).error());
    auto inf = ed.insert_pair(v, (*fresh)[i].first, (*fresh)[i].second);
    auto ir = co_await inf;
    if (!ir) co_return std::unexpected(std::move(ir).error());
  }
  co_return orbdb::DBResult<void>{};
}

// Follows the same path from id to editor as ours_lookup, but answers each probe with a
// lower-bound seek followed by a read of the entry at the cursor.
orblib::Future<orbdb::DBResult<size_t>> ours_pair_lookup(std::shared_ptr<orbdb::ORBDBWith> db,
                                                         orbdb::BoxId id,
                                                         const std::vector<uint64_t>* probes) {
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto bf = ctx.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  auto mf = PairMap::load(ctx, *box);
  auto map = co_await mf;
  if (!map) co_return std::unexpected(std::move(map).error());
  auto of = PEd::open_locked(ctx, *map);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  size_t found = 0;
  for (uint64_t k : *probes) {
    auto sf = ed->seek_ge_key(ctx, k);
    auto r = co_await sf;
    if (!r) co_return std::unexpected(std::move(r).error());
    auto c = ed->current();
    if (!c) co_return std::unexpected(std::move(c).error());
    // A lower-bound seek also succeeds on a larger key, so landing somewhere proves nothing by
    // itself: with keys 5 and 9, a probe for 7 stops at 9 and adds 0. The && binds tighter than
    // ?:, so an empty position adds 0 as well.
    found += *c && (*c)->first == k ? 1 : 0;
  }
  co_return found;
}

// --- LMDB ----------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  // `what` names the step that failed, since mdb_strerror only describes the code.
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

std::pair<double, double> run_lmdb(const std::string& dir, const std::vector<uint64_t>& keys,
                                   const std::vector<uint64_t>& probes) {
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env_create");
  // The map size is an upper bound for the whole file, here 1,073,741,824 bytes. A put that needs
  // more fails, so raise it along with kKeys; the keys alone take 200,000 x 8 = 1.6 MB.
  lmdb_check(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  const std::string path = dir + "/lmdb.db";
  // With MDB_NOSUBDIR the path names the data file itself; without the flag LMDB would expect a
  // directory there.
  lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  // A null name selects the environment's unnamed main database. The handle stays valid once this
  // transaction commits, so the read transaction below uses the same dbi.
  lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
  for (uint64_t k : keys) {
    // The key points at the loop's own copy of k, which is enough because mdb_put copies key and
    // value before it returns. The value is empty, since only membership matters for the set
    // shape.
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
    // A failed get is simply not counted; the comparison with probes.size() after the loop turns
    // any miss into an error.
    found += mdb_get(txn, dbi, &key, &val) == MDB_SUCCESS ? 1 : 0;
  }
  // A read-only transaction has nothing to commit, so abort is the plain way to end it, and it has
  // to end before the environment is closed.
  mdb_txn_abort(txn);
  const double look = ms_since(t0);
  if (found != probes.size()) die("lmdb lost keys");
  mdb_env_close(env);
  return {ins, look};
}

// (c), (d), (e) on an integer-key database with 8-byte values.
std::array<double, 3> run_lmdb_pairs(const std::string& dir, const Pairs& pairs,
                                     const std::vector<uint64_t>& probes, const Pairs& gone,
                                     const Pairs& fresh) {
  // Returns the times in the order (c), (d), (e), which main reads by index. The key and value
  // pointers into loop locals are valid for the same reason as in run_lmdb.
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env_create");
  lmdb_check(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  const std::string path = dir + "/lmdb_pairs.db";
  lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  // MDB_INTEGERKEY orders keys as native integers, which the range searches below rely on.
  // Compared byte by byte on a little-endian machine, 256 (00 01 ...) would sort before 1 (01 00
  // ...).
  lmdb_check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi_open");
  for (auto [k, x] : pairs) {
    MDB_val key{8, &k};
    MDB_val val{8, &x};
    // The database is opened without duplicate support, so it holds one value per key; a second
    // pair with an equal key would replace the first.
    lmdb_check(mdb_put(txn, dbi, &key, &val, 0), "put");
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
  const double ins = ms_since(t0);
  t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  MDB_cursor* cur = nullptr;
  lmdb_check(mdb_cursor_open(txn, dbi, &cur), "cursor_open");
  size_t found = 0;
  for (uint64_t k : probes) {
    MDB_val key{8, &k};
    MDB_val val;
    // On success `key` is redirected to the stored key, at or after the probe. The loop's k still
    // holds what was asked for, so the two can be compared.
    if (mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE) == MDB_SUCCESS) {
      uint64_t got;
      // Copying the 8 bytes avoids assuming that the stored key is aligned for a uint64_t.
      std::memcpy(&got, key.mv_data, 8);
      found += got == k ? 1 : 0;
    }
  }
  // This cursor belongs to the read transaction and is closed before it ends; the churn phase
  // opens a new one in its own write transaction.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  const double look = ms_since(t0);
  if (found != probes.size()) die("lmdb lost pairs");
  t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  lmdb_check(mdb_cursor_open(txn, dbi, &cur), "cursor_open");
  for (size_t i = 0; i < gone.size(); ++i) {
    uint64_t k = gone[i].first;
    MDB_val key{8, &k};
    MDB_val val;
    // The cursor stands on the found entry, and mdb_cursor_del removes exactly that one. If no key
    // is at or after k, the removal is skipped and the new pair still goes in.
    if (mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE) == MDB_SUCCESS) {
      lmdb_check(mdb_cursor_del(cur, 0), "cursor_del");
    }
    uint64_t nk = fresh[i].first, nv = fresh[i].second;
    MDB_val key2{8, &nk};
    MDB_val val2{8, &nv};
    // The put places the cursor by key2, so it does not matter where the deletion left it.
    lmdb_check(mdb_cursor_put(cur, &key2, &val2, 0), "cursor_put");
  }
  mdb_cursor_close(cur);
  lmdb_check(mdb_txn_commit(txn), "commit");
  const double churn = ms_since(t0);
  mdb_env_close(env);
  return {ins, look, churn};
}

// --- SQLite --------------------------------------------------------------------------------

void sq(sqlite3* db, const char* sql) {
  // SQLite fills this in only when it has a message, hence the "?" for a null pointer. The message
  // is not freed because die ends the process.
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
}

std::pair<double, double> run_sqlite(const std::string& dir, const std::vector<uint64_t>& keys,
                                     const std::vector<uint64_t>& probes) {
  // The table is made and the insert statement prepared before the clock starts, so (a) runs from
  // BEGIN to the end of COMMIT.
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, "PRAGMA synchronous=FULL");
  sq(db, "CREATE TABLE t (k INTEGER PRIMARY KEY) WITHOUT ROWID");
  sqlite3_stmt* ins = nullptr;
  // OR IGNORE makes a repeated key finish with SQLITE_DONE instead of a constraint error. It is
  // needed because the shift below can make two different keys equal.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO t (k) VALUES (?)", -1, &ins, nullptr);
  auto t0 = Clock::now();
  sq(db, "BEGIN");
  for (uint64_t k : keys) {
    // SQLite integers are signed, so the low bit is dropped to fit: 2^64 - 1 becomes 2^63 - 1, the
    // largest value allowed. Keys 6 and 7 both become 3, and since lookups shift too, either is
    // still found.
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(k >> 1));
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    // A stepped statement must be reset before it can be bound again for the next key.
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
  // Both statements are finalized by now; sqlite3_close refuses to close a connection that still
  // has open ones.
  sqlite3_close(db);
  return {insert_ms, look};
}

// (c), (d), (e) on a WITHOUT ROWID table of two integer columns, WAL, synchronous=FULL.
std::array<double, 3> run_sqlite_pairs(const std::string& dir, const Pairs& pairs,
                                       const std::vector<uint64_t>& probes, const Pairs& gone,
                                       const Pairs& fresh) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/sqlite_pairs.db").c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, "PRAGMA synchronous=FULL");
  // With both columns in the primary key, pairs that share k but differ in v are separate rows.
  // The table is also stored in (k, v) order, so the ORDER BY ... LIMIT 1 query can stop at its
  // first row.
  sq(db, "CREATE TABLE p (k INTEGER, v INTEGER, PRIMARY KEY (k, v)) WITHOUT ROWID");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO p (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  // Shared by the bulk insert and the churn phase, so `ins` stays open until the end. Halving does
  // not reverse the order of two keys, so a lower bound on shifted keys still makes sense.
  auto put = [&](uint64_t k, uint64_t x) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(k >> 1));
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(x >> 1));
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  };
  auto t0 = Clock::now();
  sq(db, "BEGIN");
  for (auto [k, x] : pairs) put(k, x);
  sq(db, "COMMIT");
  const double insert_ms = ms_since(t0);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM p WHERE k >= ? ORDER BY k, v LIMIT 1", -1, &sel,
                     nullptr);
  t0 = Clock::now();
  size_t found = 0;
  for (uint64_t k : probes) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(k >> 1));
    if (sqlite3_step(sel) == SQLITE_ROW) {
      // The query also returns a row for a larger key, so the stored key is compared with the
      // probe, shifted in the same way.
      found += sqlite3_column_int64(sel, 0) == static_cast<sqlite3_int64>(k >> 1) ? 1 : 0;
    }
    sqlite3_reset(sel);
  }
  const double look = ms_since(t0);
  if (found != probes.size()) die("sqlite lost pairs");
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM p WHERE (k, v) = (?, ?)", -1, &del, nullptr);
  t0 = Clock::now();
  sq(db, "BEGIN");
  for (size_t i = 0; i < gone.size(); ++i) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(gone[i].first >> 1));
    if (sqlite3_step(sel) == SQLITE_ROW) {
      // The row found is copied into the delete statement before `sel` is reset, because its
      // column values are gone after that. Resetting it before the delete runs also means no
      // select is still open on the table.
      sqlite3_bind_int64(del, 1, sqlite3_column_int64(sel, 0));
      sqlite3_bind_int64(del, 2, sqlite3_column_int64(sel, 1));
      sqlite3_reset(sel);
      if (sqlite3_step(del) != SQLITE_DONE) die("sqlite delete");
      sqlite3_reset(del);
    } else {
      sqlite3_reset(sel);
    }
    put(fresh[i].first, fresh[i].second);
  }
  sq(db, "COMMIT");
  const double churn = ms_since(t0);
  sqlite3_finalize(del);
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return {insert_ms, look, churn};
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = "/var/tmp";
  if (argc == 3 && std::string(argv[1]) == "--dir") parent = argv[2];
  std::string tmpl = parent + "/db_btree_bench.XXXXXX";
  // mkdtemp replaces the six X characters in place, so `dir` is copied from the buffer only after
  // the call.
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a work directory");
  const std::string dir = tmpl;

  // The fixed seed gives the same keys and probes on each run. All later data comes from this one
  // generator, so adding or moving a draw changes everything after it.
  std::mt19937_64 rng(16);
  std::vector<uint64_t> keys(kKeys);
  for (auto& k : keys) k = rng();
  std::vector<uint64_t> probes(kKeys);
  for (auto& p : probes) p = keys[rng() % keys.size()];

  // Both shapes go into this one orbdb database, each in its own box, whereas the LMDB and SQLite
  // runs open a separate file per shape.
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
  // Both rivals get the very same vectors, so insert order and probe order match those of orbdb.
  const auto [lmdb_ins, lmdb_look] = run_lmdb(dir, keys, probes);
  const auto [sqlite_ins, sqlite_look] = run_sqlite(dir, keys, probes);

  fmt::print("{} random u64 keys, directory {}\n", kKeys, dir);
  fmt::print("  {:<8} {:>12} {:>12}\n", "", "(a) ms", "(b) ms");
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "orbdb", ours_ins, ours_look);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "lmdb", lmdb_ins, lmdb_look);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f}\n", "sqlite", sqlite_ins, sqlite_look);
  // The ratios are orbdb's time over the other's, so below 1 means orbdb was faster: 50 ms against
  // 100 ms prints 0.50x.
  fmt::print("  orbdb/lmdb   (a) {:.2f}x  (b) {:.2f}x\n", ours_ins / lmdb_ins,
             ours_look / lmdb_look);
  fmt::print("  orbdb/sqlite (a) {:.2f}x  (b) {:.2f}x\n", ours_ins / sqlite_ins,
             ours_look / sqlite_look);

  // The pair shape.
  Pairs pairs(kKeys);
  for (auto& p : pairs) p = {rng(), rng()};
  std::vector<uint64_t> pair_probes(kKeys);
  for (auto& p : pair_probes) p = pairs[rng() % pairs.size()].first;
  Pairs gone(kChurn), fresh(kChurn);
  {
    // Distinct present pairs to remove, so that every round finds its own.
    std::vector<size_t> idx(pairs.size());
    // Shuffling positions and taking the first kChurn of them picks without repetition; drawing
    // random positions instead could name one pair twice, and its second removal would hit a
    // neighbour.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    for (size_t i = 0; i < kChurn; ++i) gone[i] = pairs[idx[i]];
    for (auto& p : fresh) p = {rng(), rng()};
  }
  t0 = Clock::now();
  // The id 0 is only a placeholder, since create is true. The lambda captures `pairs` by
  // reference, which is fine as block_on hands back the result before main goes on.
  auto pid = orblib::block_on(ours_pair_tx(db, 0, true, [&](PEd& ed, orbdb::DBContextWriteView& v) {
    return pair_inserts(ed, v, &pairs);
  }));
  if (!pid) die(fmt::format("orbdb pair insert: {}", pid.error().to_string()));
  const double ours_pins = ms_since(t0);
  t0 = Clock::now();
  auto pfound = orblib::block_on(ours_pair_lookup(db, *pid, &pair_probes));
  if (!pfound || *pfound != pair_probes.size()) die("orbdb pair lookups lost keys");
  const double ours_plook = ms_since(t0);
  t0 = Clock::now();
  // Runs on the map made above, found through *pid. It comes after the lookups because it removes
  // keys that pair_probes may ask for.
  auto churned =
      orblib::block_on(ours_pair_tx(db, *pid, false, [&](PEd& ed, orbdb::DBContextWriteView& v) {
        return pair_churn(ed, v, &gone, &fresh);
      }));
  if (!churned) die(fmt::format("orbdb pair churn: {}", churned.error().to_string()));
  const double ours_churn = ms_since(t0);
  const auto lp = run_lmdb_pairs(dir, pairs, pair_probes, gone, fresh);
  const auto sp = run_sqlite_pairs(dir, pairs, pair_probes, gone, fresh);
  fmt::print("{} random (u64, u64) pairs, {} churn rounds\n", kKeys, kChurn);
  fmt::print("  {:<8} {:>12} {:>12} {:>12}\n", "", "(c) ms", "(d) ms", "(e) ms");
  fmt::print("  {:<8} {:>12.1f} {:>12.1f} {:>12.1f}\n", "orbdb", ours_pins, ours_plook, ours_churn);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f} {:>12.1f}\n", "lmdb", lp[0], lp[1], lp[2]);
  fmt::print("  {:<8} {:>12.1f} {:>12.1f} {:>12.1f}\n", "sqlite", sp[0], sp[1], sp[2]);
  fmt::print("  orbdb/lmdb   (c) {:.2f}x  (d) {:.2f}x  (e) {:.2f}x\n", ours_pins / lp[0],
             ours_plook / lp[1], ours_churn / lp[2]);
  fmt::print("  orbdb/sqlite (c) {:.2f}x  (d) {:.2f}x  (e) {:.2f}x\n", ours_pins / sp[0],
             ours_plook / sp[1], ours_churn / sp[2]);
  std::filesystem::remove_all(dir);
  return 0;
}
