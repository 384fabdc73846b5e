// Crash safety of the storage side of a flush: a child process runs a seeded sequence of
// allocations and resizes, flushing after each transaction, and dies at its k-th write or
// sync; the parent reopens the file and finds exactly the state of the last flush that
// committed (or of the one cut after its commit point), for every k. The recovery itself is
// then cut at every point and must still lead to the same state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_head.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/try.h"
#include "orblib/test_support/child_process.h"

namespace orbdb {
namespace {

using test_support::TempDir;
using State = std::map<uint32_t, std::vector<uint8_t>>;  // first index -> known bytes

constexpr int kTransactions = 6;
constexpr uint32_t kSeed = 20261216;

struct Db {
  DBStorageSingle sm;
  SafeMetaDup meta;
};

Db create(const std::string& path) {
  auto sm = DBStorageSingle::create(FileStorage::lock(path).value(), 0.5);
  EXPECT_TRUE(sm.unit().set_len(105));
  write_head_meta(sm.unit());
  write_db_head(sm.unit(), DBHeadInfo{});
  MetaCopy m;
  m.head = sm.head_ptrs();
  SafeMetaDup meta = SafeMetaDup::uniform(m);
  meta.write_whole(sm.unit(), SafeMetaDup::kPos);
  EXPECT_TRUE(sm.unit().sync());
  return {std::move(sm), meta};
}

// The storage side of a flush: journal, first meta write, persistence, second meta write.
void flush(Db& db) {
  const bool pending = db.sm.has_pending_changes();
  std::vector<MovedChunk> moved;
  if (pending) {
    ASSERT_TRUE(db.sm.write_storage_journal(moved));
  }
  MetaCopy m;
  m.head = db.sm.head_ptrs();
  ASSERT_TRUE(db.meta.write(db.sm.unit(), SafeMetaDup::kPos, m));
  if (pending) db.sm.persist();
  m.head = db.sm.head_ptrs();
  ASSERT_TRUE(db.meta.write(db.sm.unit(), SafeMetaDup::kPos, m));
}

// One seeded transaction: new boxes with content, resizes that keep the known prefix, and
// boxes dropped to zero length.
void transaction(Db& db, std::mt19937& rng, State& st, std::map<uint32_t, BoxParts>& parts) {
  for (int op = 0; op < 4; ++op) {
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0 || parts.empty()) {
      const uint64_t size = rng() % 5000;
      auto p = db.sm.alloc(size).value();
      std::vector<uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      db.sm.write(p, 0, bytes);
      st[p.first_index()] = bytes;
      parts[p.first_index()] = p;
    } else {
      auto it = parts.begin();
      std::advance(it, rng() % parts.size());
      const uint64_t new_len = kind == 1 ? rng() % 40000 : 0;
      it->second = db.sm.resize(it->second, new_len).value();
      auto& known = st[it->first];
      if (known.size() > new_len) known.resize(new_len);
    }
  }
}

// States after flush 0 (the empty database) .. kTransactions.
std::vector<State> expected_states(const std::string& path) {
  Db db = create(path);
  std::mt19937 rng(kSeed);
  State st;
  std::map<uint32_t, BoxParts> parts;
  std::vector<State> out{st};
  for (int t = 0; t < kTransactions; ++t) {
    transaction(db, rng, st, parts);
    flush(db);
    out.push_back(st);
  }
  return out;
}

// The open's storage side, then the meta block rewritten without backup pointers once the
// undo is durable, so that nothing names the undone journal when its chunks are reused.
DBResult<DBStorageSingle> recover(const std::string& path) {
  auto unit = ORB_TRY(FileStorage::lock(path));
  auto [head, meta] = ORB_TRY(read_db_head(unit));
  ORB_TRY(check_head_meta(unit));
  auto sm = ORB_TRY(DBStorageSingle::open(std::move(unit), meta.valid().head, 0.5));
  if (meta.valid().head.backup_pos != 0) {
    sm.set_backup_pos(0);
    sm.set_head_ptrs(sm.head_ptrs());
    MetaCopy m;
    m.head = sm.head_ptrs();
    ORB_TRY(meta.write(sm.unit(), SafeMetaDup::kPos, m));
  }
  return sm;
}

// Whether the file names a storage journal to undo.
bool needs_undo(const std::string& path) {
  auto unit = FileStorage::lock(path).value();
  return read_db_head(unit).value().second.valid().head.backup_pos != 0;
}

bool matches(DBStorageSingle& sm, const State& st) {
  for (const auto& [first, bytes] : st) {
    auto p = sm.parts_of(first);
    if (!p || p->capacity() < bytes.size()) return false;
    std::vector<uint8_t> back(bytes.size());
    sm.read(*p, 0, back);
    if (back != bytes) return false;
  }
  return true;
}

// Runs body in a child that is cut at its k-th write or sync; true when it was cut.
bool run_cut(uint64_t k, const std::function<void()>& body) {
  const int code = orblib::test_support::run_in_child([&] {
                     FileStorageFault::arm(k);
                     body();
                   }).exit_code;
  EXPECT_NE(code, -1);
  EXPECT_TRUE(code == 0 || code == FileStorageFault::kFaultExitCode) << code;
  return code == FileStorageFault::kFaultExitCode;
}

int state_index(DBStorageSingle& sm, const std::vector<State>& states) {
  for (int j = static_cast<int>(states.size()) - 1; j >= 0; --j) {
    if (matches(sm, states[j])) return j;
  }
  return -1;
}

TEST(StorageCrashTest, EveryCutLeavesTheLastCommittedState) {
  TempDir dir = TempDir::in_memory();
  const auto states = expected_states(dir.file("model"));
  const std::string path = dir.file("db");
  int tried = 0;
  int second_cuts = 0;
  for (uint64_t k = 0;; k += 1) {
    std::remove(path.c_str());
    { Db db = create(path); }
    int committed = 0;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const bool cut = run_cut(k, [&] {
      ::close(pipefd[0]);
      auto unit = FileStorage::lock(path).value();
      const SafeMetaDup meta = read_db_head(unit).value().second;
      Db db{DBStorageSingle::load(std::move(unit), meta.valid().head, 0.5).value(), meta};
      std::mt19937 rng(kSeed);
      State st;
      std::map<uint32_t, BoxParts> parts;
      for (int t = 0; t < kTransactions; ++t) {
        transaction(db, rng, st, parts);
        flush(db);
        const uint8_t done = 1;
        (void)::write(pipefd[1], &done, 1);
      }
    });
    ::close(pipefd[1]);
    uint8_t b;
    while (::read(pipefd[0], &b, 1) == 1) ++committed;
    ::close(pipefd[0]);
    if (!cut) break;
    ++tried;
    if (needs_undo(path) && second_cuts < 3 && k % 5 == 0) {
      ++second_cuts;
      // A second crash inside the recovery: the next recovery ends in the same state.
      const std::string copy = path + ".cut";
      for (uint64_t m = 0;; ++m) {
        ASSERT_EQ(std::system(fmt::format("cp {} {}", path, copy).c_str()), 0);
        const bool recovery_cut = run_cut(m, [&] { (void)recover(copy); });
        auto again = recover(copy);
        ASSERT_TRUE(again) << "cut " << k << "/" << m << ": " << again.error().to_string();
        const int got = state_index(*again, states);
        EXPECT_TRUE(got == committed || got == committed + 1) << "cut " << k << "/" << m;
        ++tried;
        if (!recovery_cut) break;
      }
    }
    auto sm = recover(path);
    ASSERT_TRUE(sm) << "cut " << k << ": " << sm.error().to_string();
    const int got = state_index(*sm, states);
    // The flush that was cut is either undone or, past its commit point, in effect.
    EXPECT_TRUE(got == committed || got == committed + 1) << "cut " << k << " state " << got;
    ASSERT_TRUE(matches(*sm, states[got]));
  }
  EXPECT_GT(tried, 50);
  RecordProperty("crash_points", tried);
  std::printf("storage crash points tried: %d\n", tried);
}

}  // namespace
}  // namespace orbdb
