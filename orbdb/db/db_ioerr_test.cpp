// I/O errors at every point: for each N, the Nth I/O (read, write, length change or sync) of
// an open, of a commit and of a recovery fails once. The operation must report an error
// (never succeed over the failure), and the file, opened again without faults, must show the
// last committed state: the one before the failed commit, or after it when the failure came
// past its commit point.
#include <gtest/gtest.h>

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using namespace test_support;
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

SharedBytes copy_of(const SharedBytes& b) {
  return std::make_shared<std::vector<uint8_t>>(*b);
}

std::unique_ptr<StorageUnit> faulty(const SharedBytes& b, const std::shared_ptr<FaultPlan>& plan) {
  return std::make_unique<FaultUnit>(std::make_unique<MemStorage>(b), plan);
}

struct IoErrFixture {
  SharedBytes base = std::make_shared<std::vector<uint8_t>>();
  std::vector<BoxId> ids;
  IoErrFixture() {
    DBRef db = create_on(std::make_unique<MemStorage>(base)).value();
    ids = run_tx(db, {create_op(pattern(1, 3000)), create_op(pattern(2, 100)), create_op({})},
                 TxEnd::ApplyAndSyncCommit)
              .value();
  }
  // The committed change each commit below makes.
  std::vector<TxOp> change() const {
    return {write_op(ids[0], 5, pattern(7, 2500)), len_op(ids[1], 9000), remove_op(ids[2]),
            create_op(pattern(8, 700))};
  }
  // 0: the state before the change, 1: after it, -1: neither.
  int state(const SharedBytes& bytes) const {
    auto db = load_on(std::make_unique<MemStorage>(bytes));
    if (!db) return -1;
    auto a = read_box(*db, ids[0]);
    auto b = read_box(*db, ids[1]);
    if (!a || !b) return -1;
    auto before_b = pattern(2, 100);
    if (*a == pattern(1, 3000) && *b == before_b && read_box(*db, ids[2])) return 0;
    auto after_a = pattern(1, 3000);
    std::copy_n(pattern(7, 2500).begin(), 2500, after_a.begin() + 5);
    before_b.resize(9000);
    if (*a == after_a && *b == before_b && !read_box(*db, ids[2])) return 1;
    return -1;
  }
};

TEST(DBIoErrTest, EveryFailedIoOfAnOpenIsAnError) {
  const IoErrFixture f;
  for (uint64_t n = 0;; ++n) {
    const SharedBytes bytes = copy_of(f.base);
    auto plan = std::make_shared<FaultPlan>();
    plan->fail_at = n;
    auto db = load_on(faulty(bytes, plan));
    if (!plan->failed) {
      ASSERT_TRUE(db) << n;
      EXPECT_GT(n, 3u);
      break;
    }
    EXPECT_FALSE(db) << "failed I/O " << n << " went unnoticed";
    EXPECT_EQ(f.state(bytes), 0) << n;
  }
}

TEST(DBIoErrTest, EveryFailedIoOfACommitIsAnErrorAndLosesNothing) {
  const IoErrFixture f;
  // Where the commit's flag write falls, from a run without faults.
  uint64_t start = 0, commit_write = 0;
  {
    const SharedBytes bytes = copy_of(f.base);
    auto plan = std::make_shared<FaultPlan>();
    plan->log_writes = true;
    DBRef db = load_on(faulty(bytes, plan)).value();
    start = plan->ops;
    ASSERT_TRUE(run_tx(db, f.change(), TxEnd::ApplyAndSyncCommit));
    for (const auto& [op, pos] : plan->write_log) {
      if (pos == SafeMetaDup::kPos) commit_write = op;
    }
  }
  int failures = 0;
  for (uint64_t n = 0;; ++n) {
    const SharedBytes bytes = copy_of(f.base);
    auto plan = std::make_shared<FaultPlan>();
    {
      DBRef db = load_on(faulty(bytes, plan)).value();
      ASSERT_EQ(plan->ops, start);
      plan->fail_at = start + n;
      auto r = run_tx(db, f.change(), TxEnd::ApplyAndSyncCommit);
      if (!plan->failed) {
        ASSERT_TRUE(r);
        EXPECT_EQ(f.state(bytes), 1);
        EXPECT_GT(failures, 20);
        return;
      }
      ++failures;
      EXPECT_FALSE(r) << "failed I/O " << n << " went unnoticed";
      wait_contexts_done(db);
    }
    const int seen = f.state(bytes);
    if (start + n > commit_write) {
      EXPECT_TRUE(seen == 0 || seen == 1) << n;  // the flag may have reached the medium
    } else {
      EXPECT_EQ(seen, 0) << n;
    }
  }
}

TEST(DBIoErrTest, EveryFailedIoOfARecoveryIsAnErrorAndTheNextOneSucceeds) {
  const IoErrFixture f;
  // A commit cut after its first meta write, past some in-place writes: an undo is due.
  SharedBytes crashed;
  for (uint64_t k = 0; k < 500; ++k) {
    const SharedBytes bytes = copy_of(f.base);
    auto plan = std::make_shared<FaultPlan>();
    {
      auto db = load_on(faulty(bytes, plan)).value();
      plan->crash_at = plan->ops + k;
      (void)run_tx(db, f.change(), TxEnd::ApplyAndSyncCommit);
      wait_contexts_done(db);
    }
    if (!plan->crashed) break;
    StorageIo io(std::make_unique<MemStorage>(bytes));
    std::array<uint8_t, 85> meta;
    ASSERT_TRUE(io.read(SafeMetaDup::kPos, meta));
    if (orblib::cs::deserialize_from<SafeMetaDup>(meta)->valid().head.backup_pos != 0) {
      crashed = bytes;  // the latest such cut
    }
  }
  ASSERT_TRUE(crashed);
  ASSERT_EQ(f.state(copy_of(crashed)), 0);
  for (uint64_t n = 0;; ++n) {
    const SharedBytes bytes = copy_of(crashed);
    auto plan = std::make_shared<FaultPlan>();
    plan->fail_at = n;
    auto db = load_on(faulty(bytes, plan));
    if (!plan->failed) {
      ASSERT_TRUE(db);
      EXPECT_GT(n, 10u);
      break;
    }
    EXPECT_FALSE(db) << "failed I/O " << n << " went unnoticed";
    db = {};
    EXPECT_EQ(f.state(bytes), 0) << n;
  }
}

}  // namespace
}  // namespace orbdb
