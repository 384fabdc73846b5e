// orbdb's bytes list beside SQLite and LMDB, all in one run on one directory, for two kinds
// of content (text-like: words of a seeded vocabulary; random bytes), 100,000 values of
// seeded sizes from 100 B to 4 KiB:
//   (a) the values pushed in one write context, then one durable commit (orbdb with
//       compression method 0, none, and 4, LZ4; SQLite: one transaction of inserts into a
//       table of an integer key and a blob, WAL, synchronous=FULL; LMDB: one transaction of
//       mdb_put under 8-byte integer keys);
//   (b) 100,000 reads of random present values (orbdb: the editor's get in a read context;
//       SQLite: a point select; LMDB: mdb_get), each value's bytes summed;
//   (c) a full iteration over every value (orbdb: the value iterator; SQLite: a full scan;
//       LMDB: a cursor), the bytes summed;
// and the database file's size per value byte stored, after the commit (SQLite: closed, so
// the WAL is folded in). Beside them, the floor of orbdb's write path: the same bytes written
// back to back into one plain box in one write context, read back by position.
// Built by bench/CMakeLists.txt where LMDB and SQLite are installed (bench/db_write.sh
// installs them); run: build-bench/bench/db_bytes_list_bench [--dir DIR] [--page N], N the
// database's write-cache page size (default: the option's default).
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/task/block_on.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
// These figures fix the data volume: sizes average (100 + 4096) / 2 = 2,098 bytes, so 100,000
// values come to about 210 MB. Raising them may call for a larger kLmdbMapSize too.
constexpr size_t kValues = 100000;
constexpr size_t kReads = 100000;
constexpr size_t kMinLen = 100;
// Also the size of the read buffer in floor_read, so no value may be longer than this.
constexpr size_t kMaxLen = 4096;
// Room for the random content (about 210 MB) with LMDB's overflow pages.
constexpr size_t kLmdbMapSize = size_t{1} << 31;

// Never returns, so code after a failed check can rely on the check having passed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_bytes_list_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The three phases' times and the file size per value byte.
struct Figures {
  // push_ms is taken around the whole blocking call, so for orbdb it covers all three parts of
  // `split`. The SQLite and LMDB runs leave `split` at zero.
  double push_ms = 0, get_ms = 0, iter_ms = 0, file_per_byte = 0;
  // orbdb's (a): the edits and save in the context, apply_and_sync, commit.
  std::array<double, 3> split{};
};

// An error gives 0 instead of stopping the run, so a file that cannot be measured shows up as
// 0.000 in the file/byte column.
uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// --- content -------------------------------------------------------------------------------

std::vector<Bytes> make_values(bool text, std::mt19937_64& rng) {
  // A vocabulary of 4,000 lowercase words of 2 to 11 letters, drawn with a skew towards the
  // first ones, as words in prose are.
  std::vector<std::string> words(4000);
  // The vocabulary is drawn even when random bytes are wanted, so it uses up generator output in
  // both cases. 2 + rng() % 10 gives lengths 2 to 11.
  for (auto& w : words) {
    const size_t n = 2 + rng() % 10;
    for (size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  }
  std::vector<Bytes> out(kValues);
  for (auto& v : out) {
    // The + 1 makes the upper end reachable: the remainder runs from 0 to 3,996, so lengths run
    // from 100 to 4,096 inclusive.
    const size_t len = kMinLen + rng() % (kMaxLen - kMinLen + 1);
    v.reserve(len);
    // Random content takes one generator draw per byte and keeps its low 8 bits; the word code
    // below is then skipped.
    if (!text) {
      while (v.size() < len) v.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    while (v.size() < len) {
      const uint64_t r = rng() % words.size();
      // Squaring favours low indexes: r = 2,000 picks word 1,000, so half of the draws fall in the
      // first quarter of the list. The largest r, 3,999, gives 3,998, so the index stays in range.
      const std::string& w = words[(r * r) / words.size()];
      for (char c : w) v.push_back(static_cast<uint8_t>(c));
      // One separator in twelve on average is a newline, the others are spaces.
      v.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    // The last word can run past the target length, by at most 11 bytes, so the value is cut back
    // to exactly len.
    v.resize(len);
  }
  return out;
}

// --- orbdb ---------------------------------------------------------------------------------

using orbdb::BytesListCoreEditor;

// The end of (a): apply_and_sync, then the commit, their times in split[1] and split[2].
orblib::Future<orbdb::DBResult<void>> sync_and_commit(orbdb::DBContextWrite& ctx,
                                                      std::array<double, 3>* split) {
  // The context is a reference into the caller's frame, and the caller awaits this future, so it
  // stays alive. split[0] is left alone for the caller to fill; a failed step leaves its own entry
  // unset.
  auto t0 = Clock::now();
  {
    // The view lives only in this scope and is gone before the commit starts. Waiting for the lock
    // is counted in split[1].
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto sf = v.apply_and_sync();
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
  }
  (*split)[1] = ms_since(t0);
  t0 = Clock::now();
  auto cf = ctx.commit();
  auto cr = co_await cf;
  if (!cr) co_return std::unexpected(std::move(cr).error());
  (*split)[2] = ms_since(t0);
  co_return orbdb::DBResult<void>{};
}

orblib::Future<orbdb::DBResult<orbdb::BoxId>> ours_push(std::shared_ptr<orbdb::ORBDBWith> db,
                                                        uint8_t method,
                                                        const std::vector<Bytes>* values,
                                                        std::array<double, 3>* split) {
  // The clock starts before the write context exists, so split[0] includes making the context, the
  // box and the list as well as the pushes and the save. `values` is read across suspensions and
  // must outlive the future.
  auto t0 = Clock::now();
  auto nf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await nf;
  orbdb::BoxId id = 0;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto bf = v.create_box(0);
    auto box = co_await bf;
    if (!box) co_return std::unexpected(std::move(box).error());
    // The id is all that leaves this scope; ours_get and ours_iter load the list again from it.
    id = (*box)->id();
    orbdb::BytesListCfg cfg;
    // The method is set in the configuration the list is created with. The readers pass no method,
    // so they work the same for either run.
    cfg.compress_method = method;
    auto cf = orbdb::BytesListLoose::create(v, *box, cfg);
    auto list = co_await cf;
    if (!list) co_return std::unexpected(std::move(list).error());
    auto of = BytesListCoreEditor::open(*list, v);
    auto ed = co_await of;
    if (!ed) co_return std::unexpected(std::move(ed).error());
    for (const Bytes& b : *values) {
      auto pf = ed->push(v, b);
      auto r = co_await pf;
      if (!r) co_return std::unexpected(std::move(r).error());
    }
    // The editor is saved once, after the last push and inside the view's scope, before
    // sync_and_commit applies and commits the changes.
    auto sf = ed->save(v);
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
  }
  (*split)[0] = ms_since(t0);
  auto cf = sync_and_commit(ctx, split);
  auto cr = co_await cf;
  if (!cr) co_return std::unexpected(std::move(cr).error());
  co_return id;
}

orblib::Future<orbdb::DBResult<uint64_t>> ours_get(std::shared_ptr<orbdb::ORBDBWith> db,
                                                   orbdb::BoxId id,
                                                   const std::vector<uint64_t>* probes) {
  // Each probe is a position in push order, so value i is the one pushed after i others. The list
  // is loaded and one editor opened before the loop, and all probes share them.
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto bf = ctx.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  auto lof = orbdb::BytesListLoose::load(ctx, *box);
  auto list = co_await lof;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto of = BytesListCoreEditor::open(*list, ctx);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  uint64_t sum = 0;
  for (uint64_t i : *probes) {
    auto gf = ed->get(ctx, i);
    auto g = co_await gf;
    // There are two separate outcomes to test: the call may fail, or it may succeed and hold no
    // value. The second becomes an error here because every probe is below the number of values
    // pushed.
    if (!g) co_return std::unexpected(std::move(g).error());
    if (!*g)
      co_return std::unexpected(orbdb::DBErr::value_not_found("bench: a pushed value is missing"));
    // Adds the length of the value, not its contents; run_ours compares the sum with the expected
    // total for the same probes.
    sum += (*g)->size();
  }
  co_return sum;
}

orblib::Future<orbdb::DBResult<uint64_t>> ours_iter(std::shared_ptr<orbdb::ORBDBWith> db,
                                                    orbdb::BoxId id) {
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto bf = ctx.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  auto lof = orbdb::BytesListLoose::load(ctx, *box);
  auto list = co_await lof;
  if (!list) co_return std::unexpected(std::move(list).error());
  // The iterator comes from the list itself, so no editor is opened for the full pass.
  auto itf = list->val_iter(ctx);
  auto it = co_await itf;
  if (!it) co_return std::unexpected(std::move(it).error());
  uint64_t sum = 0;
  while (true) {
    auto nf = it->next(ctx);
    auto n = co_await nf;
    if (!n) co_return std::unexpected(std::move(n).error());
    // A successful but empty result marks the end of the list; failures were already returned on
    // the line before.
    if (!*n) break;
    sum += (*n)->second.size();
  }
  co_return sum;
}

// The floor under the list: the same bytes written back to back into one plain box in one
// write context and committed the same way, read back by position (a random value, then
// every value in order) through a plain context.
orblib::Future<orbdb::DBResult<orbdb::BoxId>> floor_push(std::shared_ptr<orbdb::ORBDBWith> db,
                                                         const std::vector<Bytes>* values,
                                                         uint64_t total,
                                                         std::array<double, 3>* split) {
  // The clock covers the same span as in ours_push, so the two values of split[0] can be set side
  // by side to see what the list adds.
  auto t0 = Clock::now();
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
    // The box gets its full length before the first write, so `total` must equal the sum of all
    // value sizes.
    auto sf = v.set_box_len(*box, total);
    auto sr = co_await sf;
    if (!sr) co_return std::unexpected(std::move(sr).error());
    uint64_t pos = 0;
    for (const Bytes& b : *values) {
      auto wf = v.write_box(*box, pos, b);
      auto w = co_await wf;
      if (!w) co_return std::unexpected(std::move(w).error());
      // Values lie end to end with no lengths stored: sizes 100, 300 and 50 go to positions 0, 100
      // and 400, and pos ends at 450. Reading them back therefore needs the starts that run_floor
      // works out.
      pos += b.size();
    }
  }
  (*split)[0] = ms_since(t0);
  auto cf = sync_and_commit(ctx, split);
  auto cr = co_await cf;
  if (!cr) co_return std::unexpected(std::move(cr).error());
  co_return id;
}

// Reads the values at `which` (all of them in order when empty); the bytes read.
orblib::Future<orbdb::DBResult<uint64_t>> floor_read(std::shared_ptr<orbdb::ORBDBWith> db,
                                                     orbdb::BoxId id,
                                                     const std::vector<uint64_t>* starts,
                                                     const std::vector<Bytes>* values,
                                                     const std::vector<uint64_t>* which) {
  auto lf = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await lf;
  auto bf = ctx.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  // One buffer serves all reads, and each takes only its first len bytes, so each read overwrites
  // the last. It must hold the longest value.
  Bytes buf(kMaxLen);
  uint64_t sum = 0;
  // An empty `which` means the whole list in order, so a caller cannot use it to ask for no reads
  // at all.
  const size_t n = which->empty() ? values->size() : which->size();
  for (size_t k = 0; k < n; ++k) {
    const uint64_t i = which->empty() ? k : (*which)[k];
    const size_t len = (*values)[i].size();
    auto rf = ctx.read_box(*box, (*starts)[i], std::span(buf).first(len));
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    // This adds the length asked for, so the sum shows that the right values were visited, while a
    // failed read is caught by the test on r.
    sum += len;
  }
  co_return sum;
}

Figures run_floor(const std::string& dir, uint16_t page, const std::vector<Bytes>& values,
                  const std::vector<uint64_t>& probes, uint64_t total, uint64_t probed) {
  // Uses a database of its own with the same write-cache page size as the list runs, so the floor
  // differs in what is written, not in that setting.
  const std::string path = dir + "/orbdb_floor.db";
  orbdb::DBOptions opts;
  opts.cache_p_size = page;
  auto created = orblib::block_on(orbdb::ORBDBWith::create(opts, path));
  if (!created) die(fmt::format("orbdb create: {}", created.error().to_string()));
  auto db = std::move(*created);
  std::vector<uint64_t> starts(values.size());
  // Running sum of the sizes, with starts[0] left at 0. It must use the same order as floor_push,
  // or reads would return bytes of neighbouring values.
  for (size_t i = 1; i < values.size(); ++i) starts[i] = starts[i - 1] + values[i - 1].size();
  Figures f;
  auto t0 = Clock::now();
  auto id = orblib::block_on(floor_push(db, &values, total, &f.split));
  if (!id) die(fmt::format("floor write: {}", id.error().to_string()));
  f.push_ms = ms_since(t0);
  t0 = Clock::now();
  auto got = orblib::block_on(floor_read(db, *id, &starts, &values, &probes));
  if (!got || *got != probed) die("floor reads");
  f.get_ms = ms_since(t0);
  // The empty list selects the in-order pass of floor_read, which serves as phase (c).
  const std::vector<uint64_t> none;
  t0 = Clock::now();
  auto all = orblib::block_on(floor_read(db, *id, &starts, &values, &none));
  if (!all || *all != total) die("floor scan");
  f.iter_ms = ms_since(t0);
  // This handle is dropped before the file is measured; the coroutines held their own copies,
  // which ended with them.
  db.reset();
  f.file_per_byte = static_cast<double>(file_bytes(path)) / static_cast<double>(total);
  std::filesystem::remove(path);
  return f;
}

Figures run_ours(const std::string& dir, uint8_t method, uint16_t page,
                 const std::vector<Bytes>& values, const std::vector<uint64_t>& probes,
                 uint64_t total, uint64_t probed) {
  // The method number is part of the name, so the runs for methods 0 and 4 use different files.
  const std::string path = dir + fmt::format("/orbdb_m{}.db", method);
  orbdb::DBOptions opts;
  opts.cache_p_size = page;
  auto created = orblib::block_on(orbdb::ORBDBWith::create(opts, path));
  if (!created) die(fmt::format("orbdb create: {}", created.error().to_string()));
  auto db = std::move(*created);
  Figures f;
  auto t0 = Clock::now();
  auto id = orblib::block_on(ours_push(db, method, &values, &f.split));
  if (!id) die(fmt::format("orbdb push: {}", id.error().to_string()));
  f.push_ms = ms_since(t0);
  t0 = Clock::now();
  auto got = orblib::block_on(ours_get(db, *id, &probes));
  if (!got) die(fmt::format("orbdb get: {}", got.error().to_string()));
  // Comparing summed lengths catches a value of the wrong size without keeping a second copy of
  // the data. The comparison is inside the timed span but is one integer test.
  if (*got != probed) die("orbdb get: wrong sizes");
  f.get_ms = ms_since(t0);
  t0 = Clock::now();
  auto all = orblib::block_on(ours_iter(db, *id));
  if (!all) die(fmt::format("orbdb iteration: {}", all.error().to_string()));
  if (*all != total) die("orbdb iteration: wrong sizes");
  f.iter_ms = ms_since(t0);
  db.reset();
  f.file_per_byte = static_cast<double>(file_bytes(path)) / static_cast<double>(total);
  // Each run deletes its file, which frees the space for the next one and lets the second kind of
  // content use the same path again.
  std::filesystem::remove(path);
  return f;
}

// --- SQLite --------------------------------------------------------------------------------

void sq(sqlite3* db, const char* sql) {
  // Stays null unless SQLite supplies a message, which is why "?" is printed as a fallback.
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
}

Figures run_sqlite(const std::string& dir, const std::vector<Bytes>& values,
                   const std::vector<uint64_t>& probes, uint64_t total, uint64_t probed) {
  const std::string path = dir + "/sqlite.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, "PRAGMA synchronous=FULL");
  // Unlike the tables of the B-tree benchmark this is an ordinary rowid table: an INTEGER PRIMARY
  // KEY is the rowid itself, so a point select needs no second index.
  sq(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  Figures f;
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  auto t0 = Clock::now();
  sq(db, "BEGIN");
  for (size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC tells SQLite not to copy the bytes, so they must stay put until the step is
    // done; `values` is not touched during the run.
    sqlite3_bind_blob(ins, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sq(db, "COMMIT");
  f.push_ms = ms_since(t0);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
  t0 = Clock::now();
  uint64_t sum = 0;
  for (uint64_t k : probes) {
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(k));
    if (sqlite3_step(sel) != SQLITE_ROW) die("sqlite lost a value");
    // SQLite returns null for a blob of length zero as well, so this test relies on kMinLen being
    // above 0. Asking for the blob also makes SQLite load the value and not just its length.
    if (sqlite3_column_blob(sel, 0) == nullptr) die("sqlite lost a value");
    sum += static_cast<uint64_t>(sqlite3_column_bytes(sel, 0));
    sqlite3_reset(sel);
  }
  f.get_ms = ms_since(t0);
  sqlite3_finalize(sel);
  if (sum != probed) die("sqlite get: wrong sizes");
  sqlite3_stmt* scan = nullptr;
  // Without a WHERE clause the select walks the whole table, and the sum against `total` shows
  // that no row was missed.
  sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &scan, nullptr);
  t0 = Clock::now();
  sum = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    if (sqlite3_column_blob(scan, 0) == nullptr) die("sqlite lost a value");
    sum += static_cast<uint64_t>(sqlite3_column_bytes(scan, 0));
  }
  f.iter_ms = ms_since(t0);
  sqlite3_finalize(scan);
  if (sum != total) die("sqlite scan: wrong sizes");
  // Closing the last connection folds the WAL into the main file, so this has to come before the
  // size is taken.
  sqlite3_close(db);
  f.file_per_byte = static_cast<double>(file_bytes(path)) / static_cast<double>(total);
  std::filesystem::remove(path);
  return f;
}

// --- LMDB ----------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

Figures run_lmdb(const std::string& dir, const std::vector<Bytes>& values,
                 const std::vector<uint64_t>& probes, uint64_t total, uint64_t probed) {
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env_create");
  lmdb_check(mdb_env_set_mapsize(env, kLmdbMapSize), "mapsize");
  const std::string path = dir + "/lmdb.db";
  lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
  Figures f;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto t0 = Clock::now();
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  // Integer keys sort by value, which puts 0, 1, 2 and so on in ascending order as MDB_APPEND
  // requires. Compared as little-endian bytes, 256 would sort before 1.
  lmdb_check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi_open");
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t k = i;
    MDB_val key{8, &k};
    // MDB_val has no const variant, so the cast is needed to pass the bytes in; mdb_put without
    // MDB_RESERVE only reads them.
    MDB_val val{values[i].size(), const_cast<uint8_t*>(values[i].data())};
    // MDB_APPEND adds at the end without searching and fails on a key that is not above the last
    // one. The loop counts upwards from an empty database, so the rule holds.
    lmdb_check(mdb_put(txn, dbi, &key, &val, MDB_APPEND), "put");
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
  f.push_ms = ms_since(t0);
  t0 = Clock::now();
  // The same read transaction serves the gets and the cursor pass, so beginning it is counted in
  // (b) only.
  lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
  uint64_t sum = 0;
  for (uint64_t k : probes) {
    MDB_val key{8, &k};
    MDB_val val;
    lmdb_check(mdb_get(txn, dbi, &key, &val), "get");
    sum += val.mv_size;
  }
  f.get_ms = ms_since(t0);
  if (sum != probed) die("lmdb get: wrong sizes");
  t0 = Clock::now();
  MDB_cursor* cur = nullptr;
  lmdb_check(mdb_cursor_open(txn, dbi, &cur), "cursor_open");
  MDB_val key, val;
  sum = 0;
  // The loop stops at any code other than success, whether the end of the data or an error; the
  // check against `total` below catches a pass that ended early.
  for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
    sum += val.mv_size;
  }
  f.iter_ms = ms_since(t0);
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (sum != total) die("lmdb cursor: wrong sizes");
  mdb_env_close(env);
  f.file_per_byte = static_cast<double>(file_bytes(path)) / static_cast<double>(total);
  std::filesystem::remove(path);
  // With MDB_NOSUBDIR, LMDB keeps its lock file beside the data file under this suffix, so it is
  // deleted separately.
  std::filesystem::remove(path + "-lock");
  return f;
}

std::string load_average() {
  // The first three fields on Linux are the load over 1, 5 and 15 minutes. They stay text, and if
  // the file cannot be read they are empty and the run goes on.
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = "/var/tmp";
  uint16_t page = orbdb::DBOptions{}.cache_p_size;
  // Options are read as name and value pairs, and an unknown name with a value ends the program
  // with the usage text. The page size is narrowed to 16 bits, so 65535 is the largest that passes
  // unchanged.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      parent = argv[i + 1];
    } else if (a == "--page") {
      page = static_cast<uint16_t>(std::stoul(argv[i + 1]));
    } else {
      die("usage: db_bytes_list_bench [--dir DIR] [--page CACHE_PAGE_BYTES]");
    }
  }
  std::string tmpl = parent + "/db_bytes_list_bench.XXXXXX";
  // The template is filled in by this call, so its final name may be copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a work directory");
  const std::string dir = tmpl;
  fmt::print("load average at start: {}; orbdb's write-cache page: {} B\n", load_average(), page);

  for (const bool text : {true, false}) {
    // Each kind of content has its own fixed seed, so its values do not depend on what the other
    // drew. The probes come from the same generator after the values.
    std::mt19937_64 rng(text ? 18 : 81);
    const std::vector<Bytes> values = make_values(text, rng);
    std::vector<uint64_t> probes(kReads);
    for (auto& p : probes) p = rng() % values.size();
    // The expected byte sums are worked out once from the source data, and every engine is checked
    // against them: `probed` counts a value again each time it is drawn.
    uint64_t total = 0, probed = 0;
    for (const Bytes& b : values) total += b.size();
    for (uint64_t p : probes) probed += values[p].size();

    // The runs go one after another over the same values and probes, and each removes its data
    // file before the next begins.
    const Figures m0 = run_ours(dir, 0, page, values, probes, total, probed);
    const Figures m4 = run_ours(dir, 4, page, values, probes, total, probed);
    const Figures fl = run_floor(dir, page, values, probes, total, probed);
    const Figures sl = run_sqlite(dir, values, probes, total, probed);
    const Figures lm = run_lmdb(dir, values, probes, total, probed);

    fmt::print("{} values of {}-{} B, {} content ({:.1f} MB), directory {}\n", kValues, kMinLen,
               kMaxLen, text ? "text-like" : "random", total / 1e6, dir);
    fmt::print("  {:<10} {:>10} {:>10} {:>10} {:>12}\n", "", "(a) ms", "(b) ms", "(c) ms",
               "file/byte");
    // Shared by all five rows so that the columns line up with the header; times are in
    // milliseconds, and file/byte of 1.000 would mean no overhead at all.
    auto row = [](const char* name, const Figures& f) {
      fmt::print("  {:<10} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.3f}\n", name, f.push_ms, f.get_ms,
                 f.iter_ms, f.file_per_byte);
    };
    row("orbdb m0", m0);
    row("orbdb m4", m4);
    row("box floor", fl);
    row("sqlite", sl);
    row("lmdb", lm);
    for (const auto& [name, f] :
         {std::pair{"m0", m0}, std::pair{"m4", m4}, std::pair{"floor", fl}}) {
      fmt::print(
          "  orbdb {} (a): edits + save {:.1f} ms, apply_and_sync {:.1f} ms, commit {:.1f} ms\n",
          name, f.split[0], f.split[1], f.split[2]);
    }
    // Divides the first run's times by the second's, so below 1 means the first was faster: 300 ms
    // against 200 ms prints 1.50x.
    auto ratio = [](const char* name, const Figures& a, const Figures& b) {
      fmt::print("  {:<18} (a) {:.2f}x  (b) {:.2f}x  (c) {:.2f}x\n", name, a.push_ms / b.push_ms,
                 a.get_ms / b.get_ms, a.iter_ms / b.iter_ms);
    };
    ratio("orbdb m0/sqlite", m0, sl);
    ratio("orbdb m4/sqlite", m4, sl);
    ratio("orbdb m0/box floor", m0, fl);
    ratio("orbdb m4/box floor", m4, fl);
    ratio("box floor/sqlite", fl, sl);
    ratio("orbdb m0/lmdb", m0, lm);
    ratio("orbdb m4/lmdb", m4, lm);
  }
  // Printed again so that a reader can tell whether other work on the machine may have disturbed
  // the figures.
  fmt::print("load average at end: {}\n", load_average());
  std::filesystem::remove_all(dir);
  return 0;
}
