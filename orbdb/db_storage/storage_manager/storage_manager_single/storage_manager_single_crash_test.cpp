// Crash safety of the storage side of a flush: a seeded sequence of allocations and resizes,
// flushed after each transaction, runs on a unit that crashes at its k-th I/O (what was not
// synced kept, dropped or torn); reopening what the crash left finds exactly the state of
// the last flush that committed (or of the one cut after its commit point), for every k.
// For some cuts the recovery itself is cut at every point and must still lead to the same
// state.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_head.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/try.h"

namespace orbdb {
namespace {

using test_support::CrashMode;
using test_support::FaultPlan;
using test_support::FaultUnit;
using test_support::MemStorage;
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;
using SmState = std::map<uint32_t, std::vector<uint8_t>>;  // first index -> known bytes

constexpr int kTransactions = 6;
constexpr uint32_t kSeed = 20261216;

struct Db {
  DBStorageSingle sm;
  SafeMetaDup meta;
};

SharedBytes create() {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto sm = DBStorageSingle::create(std::make_unique<MemStorage>(bytes), 0.5);
  EXPECT_TRUE(sm.unit().set_len(105));
  write_head_meta(sm.unit());
  write_db_head(sm.unit(), DBHeadInfo{});
  MetaCopy m;
  m.head = sm.head_ptrs();
  SafeMetaDup meta = SafeMetaDup::uniform(m);
  meta.write_whole(sm.unit(), SafeMetaDup::kPos);
  EXPECT_TRUE(sm.unit().sync());
  return bytes;
}

// The database on `unit`, loaded (no undo needed: every run starts from a clean file).
DBResult<Db> open_db(std::unique_ptr<StorageUnit> unit) {
  StorageIo io(std::move(unit));
  const SafeMetaDup meta = ORB_TRY(read_db_head(io)).second;
  auto sm = ORB_TRY(DBStorageSingle::load(std::move(io).unit_ptr(), meta.valid().head, 0.5));
  return Db{std::move(sm), meta};
}

// The storage side of a flush: journal, first meta write, persistence, second meta write.
DBResult<void> flush(Db& db) {
  const bool pending = db.sm.has_pending_changes();
  std::vector<MovedChunk> moved;
  if (pending) ORB_TRY(db.sm.write_storage_journal(moved));
  MetaCopy m;
  m.head = db.sm.head_ptrs();
  ORB_TRY(db.meta.write(db.sm.unit(), SafeMetaDup::kPos, m));
  if (pending) db.sm.persist();
  m.head = db.sm.head_ptrs();
  ORB_TRY(db.meta.write(db.sm.unit(), SafeMetaDup::kPos, m));
  return {};
}

// One seeded transaction: new boxes with content, resizes that keep the known prefix, and
// boxes dropped to zero length.
DBResult<void> transaction(Db& db, std::mt19937& rng, SmState& st,
                           std::map<uint32_t, BoxParts>& parts) {
  for (int op = 0; op < 4; ++op) {
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0 || parts.empty()) {
      const uint64_t size = rng() % 5000;
      auto p = ORB_TRY(db.sm.alloc(size));
      std::vector<uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      db.sm.write(p, 0, bytes);
      st[p.first_index()] = bytes;
      parts[p.first_index()] = p;
    } else {
      auto it = parts.begin();
      std::advance(it, rng() % parts.size());
      const uint64_t new_len = kind == 1 ? rng() % 40000 : 0;
      auto& known = st[it->first];
      it->second = ORB_TRY(db.sm.resize(it->second, known.size(), new_len));
      // Growth reads as zeros.
      known.resize(new_len, 0);
    }
  }
  return {};
}

// Runs every transaction on `unit`; the flushes that returned.
int run_all(std::unique_ptr<StorageUnit> unit) {
  auto db = open_db(std::move(unit));
  if (!db) return 0;
  std::mt19937 rng(kSeed);
  SmState st;
  std::map<uint32_t, BoxParts> parts;
  int done = 0;
  for (int t = 0; t < kTransactions; ++t) {
    if (!transaction(*db, rng, st, parts) || !flush(*db)) break;
    ++done;
  }
  return done;
}

// States after flush 0 (the empty database) .. kTransactions.
std::vector<SmState> expected_states() {
  Db db = open_db(std::make_unique<MemStorage>(create())).value();
  std::mt19937 rng(kSeed);
  SmState st;
  std::map<uint32_t, BoxParts> parts;
  std::vector<SmState> out{st};
  for (int t = 0; t < kTransactions; ++t) {
    EXPECT_TRUE(transaction(db, rng, st, parts));
    EXPECT_TRUE(flush(db));
    out.push_back(st);
  }
  return out;
}

// The open's storage side, then the meta block rewritten without backup pointers once the
// undo is durable, so that nothing names the undone journal when its chunks are reused.
DBResult<DBStorageSingle> recover(std::unique_ptr<StorageUnit> unit) {
  StorageIo io(std::move(unit));
  auto [head, meta] = ORB_TRY(read_db_head(io));
  ORB_TRY(check_head_meta(io));
  auto sm = ORB_TRY(DBStorageSingle::open(std::move(io).unit_ptr(), meta.valid().head, 0.5));
  if (meta.valid().head.backup_pos != 0) {
    sm.set_backup_pos(0);
    sm.set_head_ptrs(sm.head_ptrs());
    MetaCopy m;
    m.head = sm.head_ptrs();
    ORB_TRY(meta.write(sm.unit(), SafeMetaDup::kPos, m));
  }
  return sm;
}

// Whether the bytes name a storage journal to undo.
bool needs_undo(const SharedBytes& bytes) {
  StorageIo io(std::make_unique<MemStorage>(bytes));
  return read_db_head(io).value().second.valid().head.backup_pos != 0;
}

bool matches(DBStorageSingle& sm, const SmState& st) {
  for (const auto& [first, bytes] : st) {
    auto p = sm.parts_of(first);
    if (!p || p->capacity() < bytes.size()) return false;
    std::vector<uint8_t> back(bytes.size());
    if (!sm.read(*p, 0, back) || back != bytes) return false;
  }
  return true;
}

int state_index(DBStorageSingle& sm, const std::vector<SmState>& states) {
  for (int j = static_cast<int>(states.size()) - 1; j >= 0; --j) {
    if (matches(sm, states[j])) return j;
  }
  return -1;
}

SharedBytes copy_of(const SharedBytes& b) {
  return std::make_shared<std::vector<uint8_t>>(*b);
}

std::unique_ptr<StorageUnit> crashing(const SharedBytes& b, uint64_t k,
                                      std::shared_ptr<FaultPlan>& plan) {
  constexpr CrashMode kModes[] = {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear};
  plan = std::make_shared<FaultPlan>();
  plan->crash_at = k;
  plan->crash_mode = kModes[k % 3];
  plan->tear_seed = k;
  return std::make_unique<FaultUnit>(std::make_unique<MemStorage>(b), plan);
}

TEST(StorageCrashTest, EveryCutLeavesTheLastCommittedState) {
  const auto states = expected_states();
  const SharedBytes base = create();
  int tried = 0;
  int second_cuts = 0;
  for (uint64_t k = 0;; k += 1) {
    const SharedBytes bytes = copy_of(base);
    std::shared_ptr<FaultPlan> plan;
    const int committed = run_all(crashing(bytes, k, plan));
    if (!plan->crashed) {
      ASSERT_EQ(committed, kTransactions);
      break;
    }
    ++tried;
    if (needs_undo(bytes) && second_cuts < 12 && k % 5 == 0) {
      ++second_cuts;
      // A second crash inside the recovery: the next recovery ends in the same state.
      for (uint64_t m = 0;; ++m) {
        const SharedBytes copy = copy_of(bytes);
        std::shared_ptr<FaultPlan> rplan;
        (void)recover(crashing(copy, m, rplan));
        auto again = recover(std::make_unique<MemStorage>(copy));
        ASSERT_TRUE(again) << "cut " << k << "/" << m << ": " << again.error().to_string();
        const int got = state_index(*again, states);
        EXPECT_TRUE(got == committed || got == committed + 1) << "cut " << k << "/" << m;
        ++tried;
        if (!rplan->crashed) break;
      }
    }
    auto sm = recover(std::make_unique<MemStorage>(bytes));
    ASSERT_TRUE(sm) << "cut " << k << ": " << sm.error().to_string();
    const int got = state_index(*sm, states);
    // The flush that was cut is either undone or, past its commit point, in effect.
    EXPECT_TRUE(got == committed || got == committed + 1) << "cut " << k << " state " << got;
    ASSERT_GE(got, 0);
    ASSERT_TRUE(matches(*sm, states[static_cast<size_t>(got)]));
  }
  EXPECT_GT(tried, 50);
  RecordProperty("crash_points", tried);
  std::printf("storage crash points tried: %d\n", tried);
}

}  // namespace
}  // namespace orbdb
