// Crash safety of whole transactions: a seeded sequence of write contexts (creates, writes,
// length changes, removals, direct-access boxes), each ended by apply_and_sync and commit,
// runs on a unit that crashes at its k-th I/O, with what was not synced kept (a process
// crash), dropped or torn (a power loss). Reopening what the crash left must show exactly
// the state after the last apply_and_sync that returned, or after the one in progress when
// the cut fell past its commit point (the flag write of its second meta write, known from a
// run without a crash), for every k. For some of the cuts the recovery itself is cut at
// every point, and the open after that must still find the same state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using namespace test_support;

struct BoxState {
  std::vector<uint8_t> bytes;
  DBBoxDataType type = DBBoxDataType::None;
  friend bool operator==(const BoxState&, const BoxState&) = default;
};
using State = std::map<BoxId, BoxState>;
using Bytes = std::shared_ptr<std::vector<uint8_t>>;

constexpr int kTransactions = 18;
constexpr uint64_t kSeed = 20261217;

// The transactions and the state after each, from a model of the id allocation (ids 0 and
// 1 belong to the schema; freed ids are reused last-in first-out at the apply).
struct Plan {
  std::vector<std::vector<TxOp>> txs;
  std::vector<State> states;  // states[t]: after t transactions
};

Plan make_plan() {
  std::mt19937_64 rng(kSeed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  Plan plan;
  State s;
  std::vector<BoxId> free_ids;
  BoxId next = 2;
  plan.states.push_back(s);
  for (int t = 0; t < kTransactions; ++t) {
    std::vector<TxOp> ops;
    std::set<BoxId> touched;
    std::optional<BoxId> removed;
    const int n = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      const uint64_t what = s.size() < 3 || t == 4 ? 0 : pick(7);
      if (what == 0) {  // create; transaction 4 makes many small boxes to grow the table
        const int count = t == 4 ? 40 : 1;
        for (int c = 0; c < count; ++c) {
          const size_t len = t == 4 ? 30 + pick(60) : pick(3500);
          BoxId id;
          if (!free_ids.empty()) {
            id = free_ids.back();
            free_ids.pop_back();
          } else {
            id = next++;
          }
          ops.push_back(create_op(pattern(static_cast<uint8_t>(rng()), len)));
          s[id] = {ops.back().bytes, DBBoxDataType::None};
          touched.insert(id);
        }
        continue;
      }
      auto it = s.begin();
      std::advance(it, static_cast<long>(pick(s.size())));
      const BoxId id = it->first;
      BoxState& box = it->second;
      if (what == 4 && !removed && !touched.contains(id)) {
        ops.push_back(remove_op(id));
        removed = id;
        continue;
      }
      if (removed == id || touched.contains(id)) continue;
      touched.insert(id);
      const bool direct = is_direct_access(static_cast<uint16_t>(box.type));
      if (what >= 5) {
        // Into direct access and back: the type changes through apply and flush; while the
        // box is direct, writes and length changes of the context never reach it.
        box.type = direct ? DBBoxDataType::Binary : DBBoxDataType::DirectAccess;
        ops.push_back(type_op(id, box.type));
        if (!box.bytes.empty()) {
          // Lands only when the box leaves direct access in this transaction.
          ops.push_back(write_op(id, 0, pattern(static_cast<uint8_t>(rng()), 1)));
          if (direct) box.bytes[0] = ops.back().bytes[0];
        }
        continue;
      }
      if (what == 1 && !box.bytes.empty()) {  // overwrite a range
        const size_t pos = pick(box.bytes.size());
        const size_t len = 1 + pick(std::min<size_t>(box.bytes.size() - pos, 900));
        auto data = pattern(static_cast<uint8_t>(rng()), len);
        if (!direct)
          std::copy(data.begin(), data.end(), box.bytes.begin() + static_cast<long>(pos));
        ops.push_back(write_op(id, pos, std::move(data)));
      } else if (what == 2) {  // grow, writing the new bytes
        const size_t old = box.bytes.size();
        const size_t len = old + 1 + pick(5000);
        auto data = pattern(static_cast<uint8_t>(rng()), len - old);
        ops.push_back(len_op(id, len));
        ops.push_back(write_op(id, old, data));
        if (!direct) box.bytes.insert(box.bytes.end(), data.begin(), data.end());
      } else {  // shrink
        const size_t len = box.bytes.empty() ? 0 : pick(box.bytes.size());
        ops.push_back(len_op(id, len));
        if (!direct) box.bytes.resize(len);
      }
    }
    if (removed) {
      s.erase(*removed);
      free_ids.push_back(*removed);
    }
    plan.txs.push_back(std::move(ops));
    plan.states.push_back(s);
  }
  return plan;
}

bool matches(const DBRef& db, const State& s) {
  if (list_used(db) != s.size() + 2) return false;
  for (const auto& [id, box] : s) {
    auto got = read_box(db, id);
    auto type = box_type(db, id);
    if (!got || *got != box.bytes || !type || *type != box.type) return false;
  }
  return true;
}

std::unique_ptr<StorageUnit> mem(const Bytes& b) {
  return std::make_unique<MemStorage>(b);
}

// The database the bytes hold, loaded; the plan state it shows, or -1 (-2: its meta block
// still names backups, -3: it does not open).
int which_state(const Bytes& bytes, const Plan& plan, const std::vector<int>& candidates) {
  auto db = load_on(mem(bytes));
  if (!db) return -3;
  {
    // After any recovery the meta block names no backups.
    const MetaCopy v = lock_now(*db)->meta.valid();
    if (v.cache.len != 0 || v.bak.len != 0 || v.head.backup_pos != 0) return -2;
  }
  for (int c : candidates) {
    if (matches(*db, plan.states[static_cast<size_t>(c)])) return c;
  }
  return -1;
}

// A new database: its create is not cut (it is made on an empty file, whose damage is no
// loss).
Bytes created() {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  EXPECT_TRUE(create_on(mem(bytes)));
  return bytes;
}

// Runs the plan on `unit` (a new database); the transactions that returned. With a plan that logs
// writes, the operation index of each transaction's commit write (the meta block's flag, the last
// write at offset 16 before the transaction returned) goes to `commit_ops`.
int run_plan(std::unique_ptr<StorageUnit> unit, const Plan& plan, FaultPlan* faults,
             std::vector<uint64_t>* commit_ops) {
  auto db = load_on(std::move(unit));
  if (!db) return 0;
  int done = 0;
  for (const auto& ops : plan.txs) {
    if (!run_tx(*db, ops, TxEnd::ApplyAndSyncCommit)) break;
    ++done;
    if (commit_ops) {
      uint64_t last = 0;
      for (const auto& [op, pos] : faults->write_log) {
        if (pos == SafeMetaDup::kPos) last = op;
      }
      commit_ops->push_back(last);
    }
  }
  wait_contexts_done(*db);
  return done;
}

std::shared_ptr<FaultPlan> crash_plan(uint64_t k, CrashMode mode) {
  constexpr size_t kTorn[] = {0, 1, 20, 0, 7};  // all short of the flag byte, 43 bytes in
  auto p = std::make_shared<FaultPlan>();
  p->crash_at = k;
  p->crash_mode = mode;
  p->torn_bytes = kTorn[k % std::size(kTorn)];
  p->tear_seed = k * 31 + static_cast<uint64_t>(mode);
  return p;
}

// ORB_CRASH_STRIDE=N cuts at every Nth I/O only (the slow sanitizer runs).
uint64_t stride() {
  const char* v = std::getenv("ORB_CRASH_STRIDE");
  const uint64_t n = v ? std::strtoull(v, nullptr, 10) : 1;
  return n == 0 ? 1 : n;
}

TEST(DBCrashTest, EveryCutShowsTheLastCompletedCommit) {
  const Plan plan = make_plan();
  const Bytes base = created();
  std::vector<uint64_t> commit_ops;
  {
    auto dry = std::make_shared<FaultPlan>();
    dry->log_writes = true;
    auto bytes = std::make_shared<std::vector<uint8_t>>(*base);
    ASSERT_EQ(run_plan(std::make_unique<FaultUnit>(mem(bytes), dry), plan, dry.get(), &commit_ops),
              kTransactions);
    EXPECT_EQ(which_state(bytes, plan, {kTransactions}), kTransactions);
    // The plan outgrows the first head region, so the cuts cover chunks moved out of it.
    EXPECT_GT(lock_now(load_on(mem(bytes)).value())->storage.head_ptrs().head_size, 1024u);
  }
  int points = 0, recovery_points = 0, after_commit_point = 0;
  const uint64_t step = stride();
  for (uint64_t k = 0;; k += step) {
    for (const CrashMode mode : {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear}) {
      auto bytes = std::make_shared<std::vector<uint8_t>>(*base);
      auto faults = crash_plan(k, mode);
      const int done =
          run_plan(std::make_unique<FaultUnit>(mem(bytes), faults), plan, faults.get(), nullptr);
      if (!faults->crashed) {
        ASSERT_EQ(done, kTransactions);
        EXPECT_GT(points * step, 300u);
        std::printf("transaction crash points: %d (%d past a commit point), recovery cuts: %d\n",
                    points, after_commit_point, recovery_points);
        return;
      }
      ++points;
      // The state the cut must show: the in-flight transaction's only once its flag write
      // was on the medium (issued, for a process crash; synced too, when unsynced writes may
      // be lost); with a torn sync of that write, either.
      std::vector<int> want{done};
      if (done < kTransactions) {
        const uint64_t w = commit_ops[static_cast<size_t>(done)];
        const bool landed = mode == CrashMode::Keep ? k > w : k > w + 1;
        const bool maybe = mode == CrashMode::Tear && k == w + 1;
        if (landed) want = {done + 1};
        if (maybe) want = {done, done + 1};
      }
      const Bytes crash = std::make_shared<std::vector<uint8_t>>(*bytes);
      const int seen = which_state(bytes, plan, want);
      ASSERT_GE(seen, 0) << "cut " << k << " mode " << static_cast<int>(mode) << " after " << done
                         << " commits";
      if (seen > done) ++after_commit_point;
      if (k % 17 != 5 || mode == CrashMode::Keep) continue;
      // Cut the recovery of this same crash at every point, then open once more.
      for (uint64_t j = 0;; ++j) {
        auto copy = std::make_shared<std::vector<uint8_t>>(*crash);
        auto rfaults = crash_plan(j, j % 2 == 0 ? CrashMode::Drop : CrashMode::Tear);
        (void)load_on(std::make_unique<FaultUnit>(mem(copy), rfaults));
        EXPECT_EQ(which_state(copy, plan, {seen}), seen) << "cut " << k << "/" << j;
        if (!rfaults->crashed) break;
        ++recovery_points;
      }
    }
  }
}

}  // namespace
}  // namespace orbdb
