// Durable write cost of orbdb beside LMDB and SQLite, all on one file system in one run:
//   F    one fsync'd 4 KiB overwrite, the price of a single forced sync;
//   (a)  1,000 commits of one new 1 KiB record, each durable on return;
//   (b)  one durable commit of 10,000 new 1 KiB records.
// For (a) orbdb's commit time is set against S x F, S being the syncs one flush forces.
//
//   db_write_bench [--dir DIR]   (default: a fresh directory under /var/tmp)
//
// Every run works in a directory of its own made inside DIR and removes it at the end; each
// database starts from a missing file and is removed after its phase.
#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

void remove_files(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove(entry.path(), ec);
  }
}

// --- F: one fsync'd 4 KiB write ------------------------------------------------------------

Stats fsync_write_cost(const std::string& dir) {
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
    if (::fsync(fd) != 0) die(fmt::format("fsync {}: {}", path, std::strerror(errno)));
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

// Times every single-record commit of `recs` on one fresh database.
template <class Engine, class... Opts>
Stats run_singles(const std::string& dir, const Records& recs, const Opts&... opts) {
  std::vector<double> samples;
  samples.reserve(recs.values.size());
  {
    Engine engine(dir, opts...);
    for (const auto& v : recs.values) {
      const auto t0 = Clock::now();
      engine.commit(std::span(&v, 1));
      samples.push_back(us_since(t0));
    }
  }
  remove_files(dir);
  return stats_of(std::move(samples));
}

// Median time of one commit of every record of `recs`, each run on a fresh database.
template <class Engine, class... Opts>
double run_batch(const std::string& dir, const Records& recs, const Opts&... opts) {
  std::vector<double> runs;
  for (int r = 0; r < kBatchRuns; ++r) {
    {
      Engine engine(dir, opts...);
      const auto t0 = Clock::now();
      engine.commit(recs.values);
      runs.push_back(us_since(t0));
    }
    remove_files(dir);
  }
  return stats_of(std::move(runs)).median;
}

struct Args {
  std::string dir = "/var/tmp";
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else if (a.starts_with("--dir=")) {
      args.dir = std::string(a.substr(6));
    } else {
      fmt::print(stderr, "usage: db_write_bench [--dir DIR]\n");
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

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const std::string dir = make_work_dir(args.dir);
  fmt::print("directory: {}\n", dir);

  const Stats f = fsync_write_cost(dir);
  remove_files(dir);
  fmt::print("F, fsync'd 4 KiB write: median {:.1f} us, mean {:.1f} us ({} reps)\n", f.median,
             f.mean, kFsyncReps);

  const Records singles(kSingleCommits);
  const Stats lmdb_a = run_singles<Lmdb>(dir, singles);
  const Stats sqlite_a = run_singles<Sqlite>(dir, singles);

  const Records batch(kBatchRecords);
  const double lmdb_b = run_batch<Lmdb>(dir, batch);
  const double sqlite_b = run_batch<Sqlite>(dir, batch);

  std::filesystem::remove_all(dir);

  fmt::print("\n(a) {} commits of one new {} B record, each durable (us per commit)\n",
             kSingleCommits, kRecordLen);
  fmt::print("  {:<16} {:>10} {:>10}\n", "engine", "median", "mean");
  fmt::print("  {:<16} {:>10.1f} {:>10.1f}\n", "lmdb", lmdb_a.median, lmdb_a.mean);
  fmt::print("  {:<16} {:>10.1f} {:>10.1f}\n", "sqlite wal/full", sqlite_a.median, sqlite_a.mean);
  fmt::print("\n(b) one durable commit of {} new {} B records (ms, median of {} runs)\n",
             kBatchRecords, kRecordLen, kBatchRuns);
  fmt::print("  {:<16} {:>10.2f}\n", "lmdb", lmdb_b / 1000);
  fmt::print("  {:<16} {:>10.2f}\n", "sqlite wal/full", sqlite_b / 1000);
  return 0;
}
