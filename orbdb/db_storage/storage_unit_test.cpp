#include "orbdb/db_storage/storage_unit.h"

#include <gtest/gtest.h>

#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using test_support::FaultPlan;
using test_support::FaultUnit;
using test_support::MemStorage;

struct Rig {
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  StorageIo io{std::make_unique<FaultUnit>(std::make_unique<MemStorage>(bytes), plan)};
};

// A write the unit lands in part is continued until every byte is there: also across
// the pieces of a gathered write.
TEST(StorageIoTest, ShortWritesAreContinued) {
  for (uint64_t at = 1; at <= 4; ++at) {
    Rig r;
    ASSERT_TRUE(r.io.set_len(4096));  // op 0
    r.plan->short_at = at;
    const std::vector<uint8_t> a(300, 1), b(77, 2), c(5, 3);
    const std::vector<StorageIo::Piece> pieces{{100, a}, {400, b}, {2000, c}};
    r.io.write_gather(pieces);
    r.io.write(3000, a);
    ASSERT_TRUE(r.io.sync()) << at;
    EXPECT_EQ((*r.bytes)[100], 1);
    EXPECT_EQ((*r.bytes)[399], 1);
    EXPECT_EQ((*r.bytes)[476], 2);
    EXPECT_EQ((*r.bytes)[2004], 3);
    EXPECT_EQ((*r.bytes)[3299], 1) << at;
  }
}

// A failed write is kept: the next sync and every later one report it with the system's
// error, even when the unit's own sync would succeed.
TEST(StorageIoTest, FailedWriteSurfacesAtEverySync) {
  Rig r;
  ASSERT_TRUE(r.io.set_len(4096));
  r.plan->fail_at = 2;
  r.plan->fail_errno = ENOSPC;
  const std::vector<uint8_t> a(10, 1);
  r.io.write(0, a);    // op 1
  r.io.write(100, a);  // op 2: refused
  r.io.write(200, a);  // op 3
  for (int i = 0; i < 2; ++i) {
    auto s = r.io.sync();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), DBErr::io_err(IoError{ENOSPC}));
  }
  EXPECT_EQ(r.plan->syncs, 0u);
}

// The kind of each sync: a full one when the length changed since the last full sync, a
// data sync otherwise.
TEST(StorageIoTest, DataSyncOnlyWhileTheLengthStands) {
  struct Probe final : StorageUnit {
    std::vector<Sync> kinds;
    uint64_t n = 0;
    std::string nm = "probe";
    const std::string& name() const override { return nm; }
    uint64_t len() const override { return n; }
    DBResult<void> read(uint64_t, std::span<uint8_t>) const override { return {}; }
    DBResult<uint64_t> write(uint64_t, std::span<const iovec> b) override {
      uint64_t t = 0;
      for (const iovec& v : b) t += v.iov_len;
      return t;
    }
    DBResult<void> set_len(uint64_t l) override {
      n = l;
      return {};
    }
    DBResult<void> sync(Sync k) override {
      kinds.push_back(k);
      return {};
    }
  };
  auto owned = std::make_unique<Probe>();
  Probe* p = owned.get();
  StorageIo io(std::move(owned));
  using K = StorageUnit::Sync;
  ASSERT_TRUE(io.sync());  // nothing synced yet: full
  ASSERT_TRUE(io.sync());
  ASSERT_TRUE(io.set_len(4096));
  ASSERT_TRUE(io.sync());
  ASSERT_TRUE(io.sync());
  ASSERT_TRUE(io.set_len(8192));
  ASSERT_TRUE(io.set_len(4096));  // back to the synced length: a data sync is enough
  ASSERT_TRUE(io.sync());
  EXPECT_EQ(p->kinds, (std::vector<K>{K::Full, K::Data, K::Full, K::Data, K::Data}));
}

TEST(StorageIoTest, FailedReadIsIOErr) {
  Rig r;
  ASSERT_TRUE(r.io.set_len(64));
  r.plan->fail_at = 1;
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(r.io.read(0, buf).error(), DBErr::io_err(IoError{EIO}));
  EXPECT_TRUE(r.io.read(0, buf));
}

}  // namespace
}  // namespace orbdb
