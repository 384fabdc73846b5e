// Background compaction of a bytes list beside SQLite's VACUUM, in one run on one directory.
// An icon-cache-like list: 20,000 values of 1 to 8 KiB of random bytes (default settings:
// 2 KiB pieces, LZ4), committed; 70 % of the rows removed (seeded) and the foreground
// rearrange, committed. Then the background's runs, as its hook task does them: each a write
// context of its own running rearrange_task for 300 ms and committed, while the data list has
// free slots and the last run shrank it (without its 10 ms pauses). Per run: wall time, blocks
// emptied, values and bytes moved, blocks relocated; then the storage rearrange steps and the
// managed size. Beside it, one block's floor: a run given no time (one block emptied, one
// relocated, its syncs), so that a run's overshoot past 300 ms reads against it; and SQLite:
// the same rows in a table of an integer key and a blob, the same rows deleted, VACUUM timed.
// Built by bench/CMakeLists.txt where SQLite is installed; run:
//   build/release/bench/db_bytes_list_compact_bench [--dir DIR] [--rows N]
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_rearrange.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/task/block_on.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using orbdb::BytesListCoreEditor;
using orbdb::BytesListRearrangeStats;

// Exits through std::exit, which does not unwind the stack: destructors of locals are skipped, and
// so is the remove_all at the end of main, so a failed run leaves its work directory on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_bytes_list_compact_bench: %s\n", what.c_str());
  std::exit(1);
}

// The steady clock never steps backwards, so a system time change during a long run cannot distort
// a figure. The result keeps fractions of a millisecond.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The error_code overload does not throw; a size that cannot be read is reported as 0.
uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Takes the first three fields, the 1, 5 and 15 minute averages. If the file cannot be read the
// strings stay empty and only the separators are returned.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// values and removed are parallel: index i is the push order in the orbdb list and the key k in
// the SQLite table, so both sides drop the same rows. kept_bytes sums the sizes of the surviving
// values only.
struct Workload {
  std::vector<Bytes> values;
  std::vector<bool> removed;
  uint64_t kept_bytes = 0;
};

// One generator with a fixed seed supplies size, bytes and removal flag of each row in that order,
// so equal row counts give equal workloads. Adding or reordering a draw changes every row after
// it.
Workload make_workload(size_t rows) {
  std::mt19937_64 rng(404);
  Workload w;
  w.values.resize(rows);
  w.removed.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    // The remainder is 0 to 7168, which gives sizes from 1024 to 8192 bytes, both ends included.
    w.values[i].resize(1024 + rng() % 7169);
    for (auto& b : w.values[i]) b = static_cast<uint8_t>(rng());
    // Remainders 0 to 6 of 10 mark a row as removed, so the share is about 70 %, not exactly that
    // for a given row count.
    w.removed[i] = rng() % 10 < 7;
    if (!w.removed[i]) w.kept_bytes += w.values[i].size();
  }
  return w;
}

// ---- orbdb ------------------------------------------------------------------------------

template <class F>
orblib::Future<orbdb::DBResult<void>> in_context(std::shared_ptr<orbdb::ORBDBWith> db, F body) {
  // body is taken by value, so the coroutine frame owns the callable across its suspensions. What
  // a lambda captured by reference must still outlive the call; the callers here ensure that by
  // waiting in block_on.
  auto nf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await nf;
  {
    // The block ends the lifetime of the view and of the lock future before commit is called on
    // the context.
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto bf = body(v);
    auto r = co_await bf;
    // A failed body leaves here, so commit is not reached and the caller gets the body's own
    // error.
    if (!r) co_return r;
  }
  auto cf = ctx.commit();
  auto c = co_await cf;
  co_return c;
}

// Loads the list again from its box. Only the BoxId is carried from one write context to the next;
// a list handle is used solely with the view it was loaded through.
orblib::Future<orbdb::DBResult<orbdb::BytesListCore>> list_of(orbdb::DBContextWriteView& v,
                                                              orbdb::BoxId id) {
  auto bf = v.get_box(id);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  auto lf = orbdb::BytesListLoose::load(v, *box);
  auto l = co_await lf;
  co_return l;
}

// Stores the new box's id through the pointer before the pushes, so the id may be set even when
// fill fails; the caller uses it only after checking the result. Values go in by workload order,
// which remove_and_rearrange relies on.
orblib::Future<orbdb::DBResult<void>> fill(orbdb::DBContextWriteView& v, orbdb::BoxId* id,
                                           const Workload* w) {
  auto bf = v.create_box(0);
  auto box = co_await bf;
  if (!box) co_return std::unexpected(std::move(box).error());
  *id = (*box)->id();
  auto cf = orbdb::BytesListLoose::create(v, *box, orbdb::BytesListCfg{});
  auto list = co_await cf;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto of = BytesListCoreEditor::open(*list, v);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  for (const Bytes& b : w->values) {
    auto pf = ed->push(v, b);
    auto p = co_await pf;
    if (!p) co_return std::unexpected(std::move(p).error());
  }
  // The editor is saved before the view is applied and synced; in_context commits after that.
  auto sf = ed->save(v);
  auto s = co_await sf;
  if (!s) co_return s;
  auto af = v.apply_and_sync();
  auto a = co_await af;
  co_return a;
}

orblib::Future<orbdb::DBResult<void>> remove_and_rearrange(orbdb::DBContextWriteView& v,
                                                           orbdb::BoxId id, const Workload* w,
                                                           uint64_t* count) {
  auto lf = list_of(v, id);
  auto list = co_await lf;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto of = BytesListCoreEditor::open(*list, v);
  auto ed = co_await of;
  if (!ed) co_return std::unexpected(std::move(ed).error());
  // Passes the workload index unadjusted, so the loop counts on remove leaving the positions of
  // later values as they are until rearrange runs.
  for (size_t i = 0; i < w->values.size(); ++i) {
    if (!w->removed[i]) continue;
    auto rf = ed->remove(v, i);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
  }
  // The slot count is read after this step, so the report shows what the foreground pass left for
  // the background runs.
  auto af = ed->rearrange(v);
  auto a = co_await af;
  if (!a) co_return a;
  *count = ed->data.count();
  auto sf = v.apply_and_sync();
  auto s = co_await sf;
  co_return s;
}

// d is the time budget handed to rearrange_task. The statistics are copied out only on success,
// and the commit is left to in_context.
orblib::Future<orbdb::DBResult<void>> one_run(orbdb::DBContextWriteView& v, orbdb::BoxId id,
                                              std::chrono::milliseconds d,
                                              BytesListRearrangeStats* out) {
  auto lf = list_of(v, id);
  auto list = co_await lf;
  if (!list) co_return std::unexpected(std::move(list).error());
  auto rf = orbdb::bytes_list_rearrange::rearrange_task(*list, v, d);
  auto r = co_await rf;
  if (!r) co_return std::unexpected(std::move(r).error());
  *out = *r;
  co_return orbdb::DBResult<void>{};
}

// Takes the database's write lock just to read the size; the guard g holds it until the value has
// been read.
orblib::Future<uint64_t> managed_of(std::shared_ptr<orbdb::ORBDBWith> db) {
  auto wf = db->lock().write();
  auto g = co_await wf;
  co_return g->storage.managed_size();
}

uint64_t managed(const std::shared_ptr<orbdb::ORBDBWith>& db) {
  return orblib::block_on(managed_of(db));
}

// st comes from the rearrange task itself, while ms is measured around the whole in_context call
// and so also covers opening the context, loading the list and committing.
struct Run {
  BytesListRearrangeStats st;
  double ms = 0;
};

// The phases build on each other: fill, removal, floor run, timed runs, then storage steps, each
// starting from the database the one before committed. Reordering them changes what the later
// figures mean.
void report_ours(const std::string& dir, const Workload& w) {
  const std::string path = dir + "/orbdb.db";
  auto created = orblib::block_on(orbdb::ORBDBWith::create(orbdb::DBOptions{}, path));
  if (!created) die(fmt::format("orbdb create: {}", created.error().to_string()));
  auto db = std::move(*created);
  orbdb::BoxId id = 0;
  auto t0 = Clock::now();
  auto filled = orblib::block_on(
      in_context(db, [&](orbdb::DBContextWriteView& v) { return fill(v, &id, &w); }));
  if (!filled) die(fmt::format("orbdb fill: {}", filled.error().to_string()));
  const double fill_ms = ms_since(t0);
  // Taken while all rows are present. It serves both as the size printed beside the row count and
  // as the starting point of the managed size line.
  const uint64_t managed_full = managed(db);
  uint64_t count_fg = 0;
  t0 = Clock::now();
  auto removed = orblib::block_on(in_context(db, [&](orbdb::DBContextWriteView& v) {
    return remove_and_rearrange(v, id, &w, &count_fg);
  }));
  if (!removed) die(fmt::format("orbdb remove: {}", removed.error().to_string()));
  const double remove_ms = ms_since(t0);

  // One block's floor: a run with no time left after its first block of each kind.
  Run floor;
  // This run is committed like the others, so the loop below starts from the list it leaves. Its
  // time and moved bytes are not part of the totals.
  t0 = Clock::now();
  auto fr = orblib::block_on(in_context(db, [&](orbdb::DBContextWriteView& v) {
    return one_run(v, id, std::chrono::milliseconds(0), &floor.st);
  }));
  if (!fr) die(fmt::format("orbdb run: {}", fr.error().to_string()));
  floor.ms = ms_since(t0);

  std::vector<Run> runs;
  while (true) {
    Run r;
    t0 = Clock::now();
    auto rr = orblib::block_on(in_context(db, [&](orbdb::DBContextWriteView& v) {
      return one_run(v, id, orbdb::bytes_list_rearrange::kRunTime, &r.st);
    }));
    if (!rr) die(fmt::format("orbdb run: {}", rr.error().to_string()));
    r.ms = ms_since(t0);
    runs.push_back(r);
    // Tested after the run is recorded, so there is at least one run and a last one without
    // progress still counts. A run from 900 to 800 slots with free slots left goes on; one from
    // 800 to 800 stops. Without the second test, free slots that cannot be reclaimed would keep
    // the loop going forever.
    if (r.st.free_after == 0 || r.st.count_after >= r.st.count_before) break;
  }
  double runs_ms = 0;
  uint64_t moved = 0;
  for (const Run& r : runs) {
    runs_ms += r.ms;
    moved += r.st.moved_bytes;
  }
  t0 = Clock::now();
  uint64_t steps = 0;
  while (true) {
    auto s = orblib::block_on(db->rearrange_step());
    if (!s) die(fmt::format("orbdb rearrange step: {}", s.error().to_string()));
    ++steps;
    // Ends on the first step that neither shrinks nor moves anything; that idle step is included
    // in the count and the time.
    if (s->shrink == 0 && s->moved_bytes == 0) break;
  }
  const double steps_ms = ms_since(t0);
  const uint64_t managed_end = managed(db);

  fmt::print(
      "orbdb: {} rows ({:.1f} MB) pushed and committed in {:.0f} ms; 70 % removed + "
      "foreground rearrange + commit {:.0f} ms (data list {} slots)\n",
      w.values.size(), static_cast<double>(managed_full) / 1e6, fill_ms, remove_ms, count_fg);
  fmt::print(
      "  one block's floor (a run given no time): {:.1f} ms, {} emptied, {} relocated, "
      "{} B moved\n",
      floor.ms, floor.st.emptied, floor.st.relocated, floor.st.moved_bytes);
  fmt::print("  {:>4} {:>9} {:>8} {:>8} {:>10} {:>9} {:>14}\n", "run", "ms", "emptied", "values",
             "bytes", "relocated", "slots");
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    fmt::print("  {:>4} {:>9.1f} {:>8} {:>8} {:>10} {:>9} {:>6} -> {:<6}\n", k + 1, r.ms,
               r.st.emptied, r.st.moved_values, r.st.moved_bytes, r.st.relocated, r.st.count_before,
               r.st.count_after);
  }
  double longest = 0;
  for (const Run& r : runs) longest = std::max(longest, r.ms);
  // Bytes / 1e3 / ms equals MB/s: 30,000,000 bytes in 600 ms give 50. The 300 is a literal apart
  // from kRunTime, so the two must change together. If every run finishes early the difference is
  // negative, such as -20.0 for a longest run of 280 ms.
  fmt::print(
      "  {} runs, {:.0f} ms, {:.1f} MB moved ({:.0f} MB/s); longest run {:.1f} ms "
      "(300 ms + {:.1f} ms, the floor {:.1f} ms)\n",
      runs.size(), runs_ms, static_cast<double>(moved) / 1e6,
      static_cast<double>(moved) / 1e3 / runs_ms, longest, longest - 300.0, floor.ms);
  fmt::print(
      "  storage rearrange: {} steps, {:.0f} ms; managed size {:.1f} -> {:.1f} MB "
      "(survivors {:.1f} MB)\n",
      steps, steps_ms, static_cast<double>(managed_full) / 1e6,
      static_cast<double>(managed_end) / 1e6, static_cast<double>(w.kept_bytes) / 1e6);
  // Drops this function's hold on the database before its file is deleted.
  db.reset();
  std::filesystem::remove(path);
}

// ---- SQLite -----------------------------------------------------------------------------

void sq(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    die(fmt::format("sqlite {}: {}", sql, err ? err : "?"));
  }
}

void report_sqlite(const std::string& dir, const Workload& w) {
  const std::string path = dir + "/sqlite.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  // With FULL, SQLite syncs at its commits, so the VACUUM time includes reaching the disk, as the
  // orbdb runs include their syncs.
  sq(db, "PRAGMA synchronous=FULL");
  // An INTEGER PRIMARY KEY is the table's rowid itself, so no separate index adds to the file or
  // to the work of VACUUM.
  sq(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  // One transaction for all rows; otherwise each insert would commit and sync by itself.
  sq(db, "BEGIN");
  for (size_t i = 0; i < w.values.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite use the buffer without copying it, so the value must stay
    // unchanged while bound; w outlives the statement. The cast is lossless, as sizes end at 8192.
    sqlite3_bind_blob(ins, 2, w.values[i].data(), static_cast<int>(w.values[i].size()),
                      SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    // A statement must be reset before it can be bound again for the next row.
    sqlite3_reset(ins);
  }
  sq(db, "COMMIT");
  sqlite3_finalize(ins);
  const uint64_t full = file_bytes(path);
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, nullptr);
  sq(db, "BEGIN");
  for (size_t i = 0; i < w.values.size(); ++i) {
    if (!w.removed[i]) continue;
    sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(i));
    if (sqlite3_step(del) != SQLITE_DONE) die("sqlite delete");
    sqlite3_reset(del);
  }
  sq(db, "COMMIT");
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so both are
  // finalized first.
  sqlite3_finalize(del);
  // Only VACUUM is timed; the deletes and their commit are already done.
  const auto t0 = Clock::now();
  sq(db, "VACUUM");
  const double ms = ms_since(t0);
  sqlite3_close(db);
  const uint64_t after = file_bytes(path);
  // The rate divides the surviving payload by the time, whereas the orbdb rate uses the bytes its
  // runs moved, so the two rates have different bases.
  fmt::print("sqlite: VACUUM {:.0f} ms ({:.0f} MB/s of surviving rows); file {:.1f} -> {:.1f} MB\n",
             ms, static_cast<double>(w.kept_bytes) / 1e3 / ms, static_cast<double>(full) / 1e6,
             static_cast<double>(after) / 1e6);
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = "/var/tmp";
  size_t rows = 20000;
  // Reads options as name and value pairs; a lone last argument is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      parent = argv[i + 1];
    } else if (a == "--rows") {
      rows = std::stoul(argv[i + 1]);
    } else {
      die("usage: db_bytes_list_compact_bench [--dir DIR] [--rows N]");
    }
  }
  std::string tmpl = parent + "/db_bytes_list_compact_bench.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // the path is final only after this call. The parent directory must already exist.
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a work directory");
  const std::string dir = tmpl;
  fmt::print("load average at start: {}; directory {}\n", load_average(), dir);
  // Both reports read this one workload and run one after the other, so they do not compete for
  // the disk.
  const Workload w = make_workload(rows);
  report_ours(dir, w);
  report_sqlite(dir, w);
  fmt::print("load average at end: {}\n", load_average());
  // Also clears side files the databases may have left beside the two files already removed.
  std::filesystem::remove_all(dir);
  return 0;
}
