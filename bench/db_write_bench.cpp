// Durable write cost of orbdb beside LMDB and SQLite, all on one file system in one run:
//   F    one fsync'd 4 KiB overwrite, the price of a single forced sync (and Fd, the same
//        with fdatasync, which need not write the file's times through the journal);
//   (a)  1,000 commits of one new 1 KiB record, each durable on return;
//   (b)  one durable commit of 10,000 new 1 KiB records;
//   (c)  orbdb's committed point read (a locked plain context reading 1 KiB of a box), idle
//        and while another thread's flushes are in progress.
// For (a) orbdb's commit time is set against S x F, S being the syncs one flush forces.
//
//   db_write_bench [--dir DIR] [--busy]
//     --dir   where the files go (default: a fresh directory under /var/tmp)
//     --busy  another process keeps the disk busy all along (64 MiB written and fsync'd in
//             a loop, in the same directory)
//
// Every run works in a directory of its own made inside DIR and removes it at the end; each
// database starts from a missing file and is removed after its phase.
#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_storage/file_storage.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"

namespace {

constexpr size_t kRecordLen = 1024;
constexpr int kSingleCommits = 1000;
constexpr int kBatchRecords = 10000;
// Fresh databases per engine for (b); the median of them is reported.
constexpr int kBatchRuns = 5;
constexpr int kFsyncReps = 256;
constexpr int kFsyncWarmup = 8;
constexpr size_t kFsyncBlock = 4096;
// Room for (b) with every engine's overhead many times over.
constexpr size_t kLmdbMapSize = size_t{1} << 30;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "db_write_bench: {}\n", what);
  std::exit(1);
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median = 0;
  double mean = 0;
};

Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(n)};
}

// Incompressible record bytes, different for every record.
std::vector<uint8_t> record_bytes(uint64_t seed) {
  std::vector<uint8_t> out(kRecordLen);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Guards against an engine that times well by writing nothing: its files must hold at least
// the record bytes committed.
void check_stored(const std::string& dir, size_t records, std::string_view engine) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  if (total < records * kRecordLen) {
    die(fmt::format("{} left {} bytes for {} records", engine, total, records));
  }
}

void remove_files(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

// --- F: one fsync'd 4 KiB write ------------------------------------------------------------

Stats fsync_write_cost(const std::string& dir, bool data_only = false) {
  const std::string path = dir + "/fsync.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die(fmt::format("open {}: {}", path, std::strerror(errno)));
  const std::vector<uint8_t> block = record_bytes(7);
  std::vector<uint8_t> page(kFsyncBlock);
  for (size_t i = 0; i < kFsyncBlock; ++i) page[i] = block[i % block.size()];
  std::vector<double> samples;
  samples.reserve(kFsyncReps);
  for (int i = 0; i < kFsyncWarmup + kFsyncReps; ++i) {
    page[0] = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) {
      die(fmt::format("pwrite {}: {}", path, std::strerror(errno)));
    }
    if ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
      die(fmt::format("sync {}: {}", path, std::strerror(errno)));
    }
    if (i >= kFsyncWarmup) samples.push_back(us_since(t0));
  }
  ::close(fd);
  return stats_of(std::move(samples));
}

// --- LMDB ------------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

struct Lmdb {
  static constexpr std::string_view kName = "lmdb";
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  uint64_t next_key = 0;

  explicit Lmdb(const std::string& dir) {
    lmdb_check(mdb_env_create(&env), "env_create");
    lmdb_check(mdb_env_set_mapsize(env, kLmdbMapSize), "set_mapsize");
    // One file plus its lock file; no flag that relaxes durability.
    const std::string path = dir + "/lmdb.mdb";
    lmdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "env_open");
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    lmdb_check(mdb_txn_commit(txn), "txn_commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;

  // Big-endian keys: each new record lands after the last, as an id counter would.
  void put(MDB_txn* txn, std::span<const uint8_t> value) {
    uint8_t key_bytes[8];
    const uint64_t k = next_key++;
    for (int i = 0; i < 8; ++i) key_bytes[i] = static_cast<uint8_t>(k >> (56 - 8 * i));
    MDB_val key{sizeof key_bytes, key_bytes};
    MDB_val val{value.size(), const_cast<uint8_t*>(value.data())};
    lmdb_check(mdb_put(txn, dbi, &key, &val, MDB_NOOVERWRITE), "put");
  }

  // One write transaction holding every record, durable on return.
  void commit(std::span<const std::vector<uint8_t>> records) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    for (const auto& v : records) put(txn, v);
    lmdb_check(mdb_txn_commit(txn), "txn_commit");
  }
};

// --- SQLite ----------------------------------------------------------------------------------

struct Sqlite {
  static constexpr std::string_view kName = "sqlite";
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;

  void check(int rc, const char* what) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      die(fmt::format("sqlite {}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
  }
  void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

  explicit Sqlite(const std::string& dir) {
    const std::string path = dir + "/sqlite.db";
    check(sqlite3_open(path.c_str(), &db), "open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE records(id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
    check(sqlite3_prepare_v2(db, "INSERT INTO records(data) VALUES(?1)", -1, &insert, nullptr),
          "prepare");
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // One record alone is an autocommit insert; more go inside one BEGIN/COMMIT.
  void commit(std::span<const std::vector<uint8_t>> records) const {
    if (records.size() == 1) {
      insert_record(records[0]);
      return;
    }
    exec("BEGIN");
    for (const auto& v : records) insert_record(v);
    exec("COMMIT");
  }

 private:
  void insert_record(std::span<const uint8_t> value) const {
    check(sqlite3_bind_blob(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC),
          "bind");
    check(sqlite3_step(insert), "insert");
    check(sqlite3_reset(insert), "reset");
  }
};

// --- orbdb ---------------------------------------------------------------------------------

// One write context that creates a box per record, writes the record into it, applies with a
// sync and commits. A free function: a coroutine's arguments live in its frame.
orblib::Future<orbdb::DBResult<void>> one_commit(std::shared_ptr<orbdb::ORBDBWith> db,
                                                 std::span<const std::vector<uint8_t>> records) {
  auto new_ctx = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await new_ctx;
  {
    auto locking = ctx.lock();
    orbdb::DBContextWriteView view = co_await locking;
    for (const auto& rec : records) {
      auto creating = view.create_box(rec.size());
      auto created = co_await creating;
      const std::shared_ptr<orbdb::DBBox> box = ORB_CO_TRY(std::move(created));
      auto writing = view.write_box(box, 0, rec);
      auto written = co_await writing;
      ORB_CO_TRY(written);
    }
    auto syncing = view.apply_and_sync();
    auto synced = co_await syncing;
    ORB_CO_TRY(synced);
  }  // the view goes first: commit runs without the write lock
  auto committing = ctx.commit();
  auto committed = co_await committing;
  co_return committed;
}

struct Ours {
  static constexpr std::string_view kName = "orbdb";
  std::shared_ptr<orbdb::ORBDBWith> db;

  Ours(const std::string& dir, const orbdb::DBOptions& options) {
    auto created = orblib::block_on(orbdb::ORBDBWith::create(options, dir + "/orbdb.db"));
    if (!created) die(fmt::format("orbdb create: {}", created.error().to_string()));
    db = std::move(*created);
  }

  void commit(std::span<const std::vector<uint8_t>> records) {
    const auto r = orblib::block_on(one_commit(db, records));
    if (!r) die(fmt::format("orbdb commit: {}", r.error().to_string()));
  }
};

// --- the phases --------------------------------------------------------------------------------

struct Records {
  std::vector<std::vector<uint8_t>> values;
  explicit Records(int n) {
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(record_bytes(static_cast<uint64_t>(i) + 100));
  }
};

// Each engine opens a fresh database in `dir` from its constructor and makes one durable
// commit of the given records per `commit` call.

// Commit times in microseconds and the disk syncs each commit made through orbdb's storage
// (none for the other engines).
struct Timing {
  Stats us;
  Stats syncs;
  double max_syncs = 0;
};

Timing timing_of(std::vector<double> us, std::vector<double> syncs) {
  const double max_syncs = syncs.empty() ? 0 : *std::max_element(syncs.begin(), syncs.end());
  return {stats_of(std::move(us)), stats_of(std::move(syncs)), max_syncs};
}

// Times every single-record commit of `recs` on one fresh database.
template <class Engine, class... Opts>
Timing run_singles(const std::string& dir, const Records& recs, const Opts&... opts) {
  std::vector<double> us;
  std::vector<double> syncs;
  us.reserve(recs.values.size());
  syncs.reserve(recs.values.size());
  {
    Engine engine(dir, opts...);
    for (const auto& v : recs.values) {
      const uint64_t syncs0 = orbdb::FileStorage::sync_count();
      const auto t0 = Clock::now();
      engine.commit(std::span(&v, 1));
      us.push_back(us_since(t0));
      syncs.push_back(static_cast<double>(orbdb::FileStorage::sync_count() - syncs0));
    }
  }
  check_stored(dir, recs.values.size(), Engine::kName);
  remove_files(dir);
  return timing_of(std::move(us), std::move(syncs));
}

// One commit of every record of `recs`, run on kBatchRuns fresh databases; the medians count.
template <class Engine, class... Opts>
Timing run_batch(const std::string& dir, const Records& recs, const Opts&... opts) {
  std::vector<double> us;
  std::vector<double> syncs;
  for (int r = 0; r < kBatchRuns; ++r) {
    {
      Engine engine(dir, opts...);
      const uint64_t syncs0 = orbdb::FileStorage::sync_count();
      const auto t0 = Clock::now();
      engine.commit(recs.values);
      us.push_back(us_since(t0));
      syncs.push_back(static_cast<double>(orbdb::FileStorage::sync_count() - syncs0));
    }
    check_stored(dir, recs.values.size(), Engine::kName);
    remove_files(dir);
  }
  return timing_of(std::move(us), std::move(syncs));
}

struct Args {
  std::string dir = "/var/tmp";
  bool busy = false;
  bool batch_only = false;  // (b) alone, for profiling it
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else if (a.starts_with("--dir=")) {
      args.dir = std::string(a.substr(6));
    } else if (a == "--busy") {
      args.busy = true;
    } else if (a == "--batch-only") {
      args.batch_only = true;
    } else {
      fmt::print(stderr, "usage: db_write_bench [--dir DIR] [--busy] [--batch-only]\n");
      std::exit(a == "--help" || a == "-h" ? 0 : 2);
    }
  }
  return args;
}

// A directory of our own inside `parent`, so nothing of the caller's is ever removed.
std::string make_work_dir(const std::string& parent) {
  std::string tmpl = parent + "/db_write_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    die(fmt::format("cannot make a directory in {}: {}", parent, std::strerror(errno)));
  }
  return tmpl;
}

// The option sets orbdb runs with: the defaults, and write-cache pages of one file block,
// which a user tuning for 1 KiB records would pick.
struct OursSetup {
  std::string name;
  orbdb::DBOptions options;
};

std::vector<OursSetup> ours_setups() {
  orbdb::DBOptions big_pages;
  big_pages.cache_p_size = 4096;
  return {{"orbdb p128", orbdb::DBOptions{}}, {"orbdb p4096", big_pages}};
}

// --- (c) committed reads during a flush ------------------------------------------------------

orblib::Future<orbdb::DBResult<std::shared_ptr<orbdb::DBBox>>> make_box(
    std::shared_ptr<orbdb::ORBDBWith> db, std::vector<uint8_t> bytes) {
  auto new_ctx = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await new_ctx;
  std::shared_ptr<orbdb::DBBox> box;
  {
    auto locking = ctx.lock();
    orbdb::DBContextWriteView view = co_await locking;
    auto creating = view.create_box(bytes.size());
    auto created = co_await creating;
    box = ORB_CO_TRY(std::move(created));
    auto writing = view.write_box(box, 0, bytes);
    auto written = co_await writing;
    ORB_CO_TRY(written);
    auto syncing = view.apply_and_sync();
    auto synced = co_await syncing;
    ORB_CO_TRY(synced);
  }
  auto committing = ctx.commit();
  auto committed = co_await committing;
  ORB_CO_TRY(committed);
  co_return box;
}

// Overwrites a box and flushes: one durable commit.
orblib::Future<orbdb::DBResult<void>> rewrite(std::shared_ptr<orbdb::ORBDBWith> db,
                                              std::shared_ptr<orbdb::DBBox> box,
                                              std::span<const uint8_t> bytes) {
  auto new_ctx = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await new_ctx;
  {
    auto locking = ctx.lock();
    orbdb::DBContextWriteView view = co_await locking;
    auto writing = view.write_box(box, 0, bytes);
    auto written = co_await writing;
    ORB_CO_TRY(written);
    auto syncing = view.apply_and_sync();
    auto synced = co_await syncing;
    ORB_CO_TRY(synced);
  }
  auto committing = ctx.commit();
  auto committed = co_await committing;
  co_return committed;
}

// One committed point read through a locked plain context.
orblib::Future<orbdb::DBResult<void>> point_read(std::shared_ptr<orbdb::ORBDBWith> db,
                                                 std::shared_ptr<orbdb::DBBox> box,
                                                 std::span<uint8_t> out) {
  auto locking = orbdb::DBContext::lock(db);
  orbdb::DBContext ctx = co_await locking;
  auto reading = ctx.read_committed(box, 0, out);
  auto read = co_await reading;
  co_return read;
}

struct ReadTiming {
  Stats idle;
  Stats during;
  size_t idle_samples = 0;
  size_t during_samples = 0;
};

ReadTiming read_during_flush(const std::string& dir) {
  constexpr int kIdleReads = 300;
  constexpr size_t kWantDuring = 300;
  Ours ours(dir, orbdb::DBOptions{});
  auto reader_box = orblib::block_on(make_box(ours.db, record_bytes(1)));
  auto writer_box = orblib::block_on(make_box(ours.db, record_bytes(2)));
  if (!reader_box || !writer_box) die("orbdb: cannot make the boxes of (c)");
  std::vector<uint8_t> out(kRecordLen);
  auto read_once = [&] {
    const auto t0 = Clock::now();
    const auto r = orblib::block_on(point_read(ours.db, *reader_box, out));
    const double us = us_since(t0);
    if (!r) die(fmt::format("orbdb read: {}", r.error().to_string()));
    return us;
  };
  // Reads are issued after pauses of random length, idle ones too: a read after a pause
  // finds colder caches than one of a tight loop, and both sides pay that alike.
  uint64_t x = 88172645463325252ull;
  auto pause = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::this_thread::sleep_for(std::chrono::microseconds(x % 3000));
  };
  std::vector<double> idle;
  for (int i = 0; i < kIdleReads; ++i) {
    pause();
    idle.push_back(read_once());
  }

  // The writer commits back to back, each commit with its flush; a read counts as "during"
  // when it was issued while a commit was under way.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flushing{0};  // odd while a commit is in progress
  std::thread writer([&] {
    const std::vector<uint8_t> bytes = record_bytes(3);
    while (!stop.load()) {
      flushing.fetch_add(1);
      const auto r = orblib::block_on(rewrite(ours.db, *writer_box, bytes));
      flushing.fetch_add(1);
      if (!r) die(fmt::format("orbdb commit: {}", r.error().to_string()));
    }
  });
  std::vector<double> during;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (during.size() < kWantDuring && Clock::now() < deadline) {
    pause();
    const uint64_t before = flushing.load();
    if (before % 2 == 0) continue;
    during.push_back(read_once());
  }
  stop.store(true);
  writer.join();
  ReadTiming out_t{stats_of(idle), stats_of(during), idle.size(), during.size()};
  return out_t;
}

// A process that keeps the disk busy: writes 64 MiB and fsyncs it, over and over.
pid_t start_disk_load(const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) return pid;
  const std::string path = dir + "/load.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(1);
  std::vector<uint8_t> block(1 << 20);
  uint64_t x = 1;
  for (auto& b : block) b = static_cast<uint8_t>(x = x * 6364136223846793005ull + 1);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      block[0] = static_cast<uint8_t>(i);
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) << 20) < 0) _exit(2);
    }
    ::fsync(fd);
  }
}

void stop_disk_load(pid_t pid, const std::string& dir) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove(dir + "/load.dat", ec);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const std::string dir = make_work_dir(args.dir);
  fmt::print("directory: {}{}\n", dir, args.busy ? " (another process keeps the disk busy)" : "");
  // The load writes in a directory of its own, so the phases' file checks see only theirs.
  const std::string load_dir = dir + "/load";
  pid_t load = 0;
  if (args.busy) {
    std::filesystem::create_directory(load_dir);
    load = start_disk_load(load_dir);
  }

  if (args.batch_only) {
    const Records batch(kBatchRecords);
    for (const auto& setup : ours_setups()) {
      const Timing t = run_batch<Ours>(dir, batch, setup.options);
      fmt::print("(b) {}: {:.2f} ms, {:.0f} syncs\n", setup.name, t.us.median / 1000,
                 t.syncs.median);
    }
    const Timing lmdb_b = run_batch<Lmdb>(dir, batch);
    fmt::print("(b) lmdb: {:.2f} ms\n", lmdb_b.us.median / 1000);
    std::filesystem::remove_all(dir);
    return 0;
  }
  const Stats f = fsync_write_cost(dir);
  remove_files(dir);
  const Stats fd = fsync_write_cost(dir, true);
  remove_files(dir);
  fmt::print("F, fsync'd 4 KiB write: median {:.1f} us, mean {:.1f} us ({} reps)\n", f.median,
             f.mean, kFsyncReps);
  fmt::print("Fd, fdatasync'd 4 KiB write: median {:.1f} us, mean {:.1f} us\n", fd.median, fd.mean);

  const auto setups = ours_setups();
  const Records singles(kSingleCommits);
  std::vector<Timing> ours_a;
  for (const auto& setup : setups) ours_a.push_back(run_singles<Ours>(dir, singles, setup.options));
  const Timing lmdb_a = run_singles<Lmdb>(dir, singles);
  const Timing sqlite_a = run_singles<Sqlite>(dir, singles);

  const Records batch(kBatchRecords);
  std::vector<Timing> ours_b;
  for (const auto& setup : setups) ours_b.push_back(run_batch<Ours>(dir, batch, setup.options));
  const Timing lmdb_b = run_batch<Lmdb>(dir, batch);
  const Timing sqlite_b = run_batch<Sqlite>(dir, batch);

  const ReadTiming reads = read_during_flush(dir);
  remove_files(dir);

  if (load != 0) stop_disk_load(load, load_dir);
  std::filesystem::remove_all(dir);

  fmt::print("\n(a) {} commits of one new {} B record, each durable (us per commit)\n",
             kSingleCommits, kRecordLen);
  // S: syncs per commit (median, mean, max); the ratio of commit time to S x F, by medians
  // and by means.
  fmt::print("  {:<16} {:>9} {:>9} {:>6} {:>6} {:>6} {:>11} {:>11}\n", "engine", "median", "mean",
             "S med", "S mean", "S max", "/(S*F) med", "/(S*F) mean");
  for (size_t i = 0; i < setups.size(); ++i) {
    const Timing& t = ours_a[i];
    fmt::print("  {:<16} {:>9.1f} {:>9.1f} {:>6.0f} {:>6.2f} {:>6.0f} {:>11.2f} {:>11.2f}\n",
               setups[i].name, t.us.median, t.us.mean, t.syncs.median, t.syncs.mean, t.max_syncs,
               t.us.median / (t.syncs.median * f.median), t.us.mean / (t.syncs.mean * f.mean));
  }
  fmt::print("  {:<16} {:>9.1f} {:>9.1f}\n", "lmdb", lmdb_a.us.median, lmdb_a.us.mean);
  fmt::print("  {:<16} {:>9.1f} {:>9.1f}\n", "sqlite wal/full", sqlite_a.us.median,
             sqlite_a.us.mean);

  fmt::print("\n(b) one durable commit of {} new {} B records (median of {} runs)\n", kBatchRecords,
             kRecordLen, kBatchRuns);
  fmt::print("  {:<16} {:>9} {:>6} {:>9} {:>9}\n", "engine", "ms", "syncs", "/lmdb", "/sqlite");
  for (size_t i = 0; i < setups.size(); ++i) {
    const Timing& t = ours_b[i];
    fmt::print("  {:<16} {:>9.2f} {:>6.0f} {:>9.2f} {:>9.2f}\n", setups[i].name, t.us.median / 1000,
               t.syncs.median, t.us.median / lmdb_b.us.median, t.us.median / sqlite_b.us.median);
  }
  fmt::print("  {:<16} {:>9.2f}\n", "lmdb", lmdb_b.us.median / 1000);
  fmt::print("  {:<16} {:>9.2f}\n", "sqlite wal/full", sqlite_b.us.median / 1000);

  fmt::print("\n(c) orbdb committed point read of {} B (us)\n", kRecordLen);
  fmt::print("  {:<28} {:>9} {:>9} {:>8}\n", "", "p50", "mean", "samples");
  fmt::print("  {:<28} {:>9.1f} {:>9.1f} {:>8}\n", "idle", reads.idle.median, reads.idle.mean,
             reads.idle_samples);
  fmt::print("  {:<28} {:>9.1f} {:>9.1f} {:>8}\n", "while a flush is in progress",
             reads.during.median, reads.during.mean, reads.during_samples);
  fmt::print("  p50 during / p50 idle: {:.2f}\n", reads.during.median / reads.idle.median);
  return 0;
}
