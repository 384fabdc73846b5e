// Crash safety of whole transactions: a child process runs a seeded sequence of write
// contexts (creates, writes, length changes, removals), each ended by apply_and_sync and
// commit, and dies at its k-th write or sync (some writes torn); the parent reopens the
// database and must find exactly the state after the last apply_and_sync that returned, or
// after the one in progress when the cut fell past its commit point, for every k. For some
// of the cuts the recovery itself is cut at every point, and the open after that must still
// find the same state.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/test_support/child_process.h"

namespace orbdb {
namespace {

using namespace test_support;
using State = std::map<BoxId, std::vector<uint8_t>>;

constexpr int kTransactions = 14;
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
      const uint64_t what = s.size() < 3 || t == 4 ? 0 : pick(5);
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
          s[id] = ops.back().bytes;
          touched.insert(id);
        }
        continue;
      }
      auto it = s.begin();
      std::advance(it, static_cast<long>(pick(s.size())));
      const BoxId id = it->first;
      std::vector<uint8_t>& bytes = it->second;
      if (what == 4 && !removed && !touched.contains(id)) {
        ops.push_back(remove_op(id));
        removed = id;
        continue;
      }
      if (removed == id) continue;
      touched.insert(id);
      if (what == 1 && !bytes.empty()) {  // overwrite a range
        const size_t pos = pick(bytes.size());
        const size_t len = 1 + pick(std::min<size_t>(bytes.size() - pos, 900));
        auto data = pattern(static_cast<uint8_t>(rng()), len);
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(pos));
        ops.push_back(write_op(id, pos, std::move(data)));
      } else if (what == 2) {  // grow, writing the new bytes
        const size_t old = bytes.size();
        const size_t len = old + 1 + pick(5000);
        auto data = pattern(static_cast<uint8_t>(rng()), len - old);
        ops.push_back(len_op(id, len));
        ops.push_back(write_op(id, old, data));
        bytes.insert(bytes.end(), data.begin(), data.end());
      } else {  // shrink
        const size_t len = bytes.empty() ? 0 : pick(bytes.size());
        ops.push_back(len_op(id, len));
        bytes.resize(len);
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

uint64_t list_used(const DBRef& db) {
  auto wg = db->write_lock().lock_blocking();
  auto list = db->list_box().lock_blocking();
  CachedLooseListBox lbox(list->box, *wg, list->recorded_len);
  return CLooseList::load(lbox).value().info().used;
}

bool matches(const DBRef& db, const State& s) {
  if (list_used(db) != s.size() + 2) return false;
  for (const auto& [id, bytes] : s) {
    auto got = read_box(db, id);
    if (!got || *got != bytes) return false;
  }
  return true;
}

// Index of the plan state the database shows, or -1.
int which_state(const std::string& path, const Plan& plan, int done) {
  DBRef db = load_db(path);
  {
    // After any recovery the meta block names no backups.
    const MetaCopy v = db->meta().lock_blocking()->valid();
    if (v.cache.len != 0 || v.bak.len != 0 || v.head.backup_pos != 0) return -2;
  }
  if (matches(db, plan.states[static_cast<size_t>(done)])) return done;
  if (done < kTransactions && matches(db, plan.states[static_cast<size_t>(done) + 1])) {
    return done + 1;
  }
  return -1;
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Runs in a child: returns the process exit code.
int run_child(const std::string& path, const Plan& plan, uint64_t k, size_t torn, int* done) {
  DBRef db = create_db(path);
  *done = 0;
  FileStorageFault::arm(k, torn);
  for (const auto& ops : plan.txs) {
    if (!run_tx(db, ops, TxEnd::ApplyAndSyncCommit)) return 3;
    *done += 1;
  }
  FileStorageFault::disarm();
  return 0;
}

TEST(DBCrashTest, EveryCutShowsTheLastCompletedCommit) {
  TempDir dir = TempDir::in_memory();
  const std::string path = dir.file("db");
  const Plan plan = make_plan();
  auto* done = static_cast<int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(done, MAP_FAILED);
  constexpr size_t kTorn[] = {0, 1, 20, 0, 7};
  int points = 0, recovery_points = 0, after_commit_point = 0;
  for (uint64_t k = 0;; ++k) {
    std::remove(path.c_str());
    const size_t torn = kTorn[k % std::size(kTorn)];
    const int code = orblib::test_support::run_in_child([&] {
                       _exit(run_child(path, plan, k, torn, done));
                     }).exit_code;
    ASSERT_NE(code, -1);
    if (code == 0) {
      EXPECT_EQ(which_state(path, plan, kTransactions), kTransactions);
      // The plan outgrows the first head region, so the cuts cover chunks moved out of it.
      EXPECT_GT(load_db(path)->write_lock().lock_blocking()->head_ptrs().head_size, 1024u);
      break;
    }
    ASSERT_EQ(code, FileStorageFault::kFaultExitCode) << "cut " << k;
    ++points;
    copy_file(path, path + ".crash");
    const int seen = which_state(path, plan, *done);
    ASSERT_GE(seen, 0) << "cut " << k << " after " << *done << " commits";
    if (seen > *done) ++after_commit_point;
    if (k % 13 != 5) continue;
    // Cut the recovery of this same crash at every point, then open once more.
    for (uint64_t j = 0;; ++j) {
      copy_file(path + ".crash", path + ".copy");
      const int rcode = orblib::test_support::run_in_child([&] {
                          FileStorageFault::arm(j, kTorn[j % std::size(kTorn)]);
                          (void)load_db(path + ".copy");
                        }).exit_code;
      ASSERT_NE(rcode, -1);
      EXPECT_EQ(which_state(path + ".copy", plan, *done), seen) << "cut " << k << "/" << j;
      if (rcode == 0) break;
      ASSERT_EQ(rcode, FileStorageFault::kFaultExitCode);
      ++recovery_points;
    }
  }
  ::munmap(done, sizeof(int));
  EXPECT_GT(points, 100);
  std::printf("transaction crash points: %d (%d past a commit point), recovery cuts: %d\n", points,
              after_commit_point, recovery_points);
}

}  // namespace
}  // namespace orbdb
