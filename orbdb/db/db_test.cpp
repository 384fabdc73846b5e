#include "orbdb/db/db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/raw_file.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbdb {
namespace {

using test_support::create_db;
using test_support::create_op;
using test_support::len_op;
using test_support::list_used;
using test_support::load_db;
using test_support::lock_now;
using test_support::pattern;
using test_support::read_box;
using test_support::remove_op;
using test_support::run_tx;
using test_support::TempDir;
using test_support::TxEnd;
using test_support::TxOp;
using test_support::write_op;

TEST(DBTest, CreateThenLoadKeepsTheRootAndTheBoxes) {
  TempDir dir;
  const std::string path = dir.file("db");
  BoxId a, b;
  {
    DBRef db = create_db(path);
    EXPECT_EQ(db->root().schema_box, 0u);
    EXPECT_EQ(db->root().schema_names_box, 1u);
    EXPECT_EQ(list_used(db), test_support::kOwnBoxes);
    auto ids = run_tx(db, {create_op(pattern(1, 1000)), create_op(pattern(2, 5000))},
                      TxEnd::ApplyAndSyncCommit);
    ASSERT_TRUE(ids) << ids.error().to_string();
    a = (*ids)[0];
    b = (*ids)[1];
    EXPECT_EQ(a, test_support::kOwnBoxes);
    EXPECT_EQ(b, test_support::kOwnBoxes + 1);
    // Over a page boundary, past a chunk boundary, and a length change within one tx.
    ASSERT_TRUE(run_tx(
        db, {write_op(a, 100, pattern(9, 300)), len_op(b, 9000), write_op(b, 8990, pattern(3, 10))},
        TxEnd::ApplyAndSyncCommit));
    // Loading the same file while the handle lives is refused.
    EXPECT_EQ(orblib::block_on(ORBDBWith::load({}, path)).error().kind(), DBErr::Kind::ResOccupied);
  }
  DBRef db = load_db(path);
  EXPECT_EQ(db->root().schema_box, 0u);
  EXPECT_EQ(db->root().schema_names_box, 1u);
  auto want_a = pattern(1, 1000);
  std::copy_n(pattern(9, 300).begin(), 300, want_a.begin() + 100);
  EXPECT_EQ(read_box(db, a).value(), want_a);
  auto want_b = pattern(2, 5000);
  want_b.resize(9000);
  std::copy_n(pattern(3, 10).begin(), 10, want_b.begin() + 8990);
  EXPECT_EQ(read_box(db, b).value(), want_b);
  EXPECT_EQ(list_used(db), test_support::kOwnBoxes + 2);
}

TEST(DBTest, OpenRefusals) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_EQ(orblib::block_on(ORBDBWith::load({}, path)).error().to_string(),
            "err msg: Cannot load db on total empty (not inited) data source");
  DBOptions bad;
  bad.cache_p_size = 100;
  EXPECT_EQ(orblib::block_on(ORBDBWith::create(bad, path)).error().kind(),
            DBErr::Kind::InvalidDBCfg);
  create_db(path);
  // A create never lays a new database over existing bytes.
  EXPECT_EQ(orblib::block_on(ORBDBWith::create({}, path)).error().kind(), DBErr::Kind::ErrMsg);
  EXPECT_TRUE(orblib::block_on(ORBDBWith::load({}, path)));
}

// Reads through a context see its own pending bytes, then the write cache, then storage;
// a length change drops pending pages past the new end but keeps the page of the end.
TEST(DBTest, ReadsLayerPendingOverCacheOverStorage) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  const BoxId id = run_tx(db, {create_op(pattern(1, 1024))}, TxEnd::ApplyAndSyncCommit)->at(0);
  // Applied, not flushed: the cache holds page 0 changes.
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, {7, 7, 7})}, TxEnd::Commit));
  EXPECT_EQ(lock_now(db)->cache.changed_boxes.size(), 1u);
  auto want = pattern(1, 1024);
  std::fill_n(want.begin(), 3, 7);
  EXPECT_EQ(read_box(db, id).value(), want);

  struct Probe {
    static orblib::Future<DBResult<std::vector<uint8_t>>> run(DBRef db, BoxId id) {
      auto nf = db->new_write_ctx();
      DBContextWrite ctx = co_await nf;
      std::vector<uint8_t> seen(300);
      {
        auto lf = ctx.lock();
        DBContextWriteView v = co_await lf;
        auto gf = v.get_box(id);
        auto g = co_await gf;
        BoxRef box = ORB_CO_TRY(std::move(g));
        std::vector<uint8_t> mine(200, 9);
        auto wf = v.write_box(box, 100, mine);  // pages 0 and 1 pending
        auto w = co_await wf;
        ORB_CO_TRY(std::move(w));
        // A write past the end is refused and does not move the length.
        auto w2f = v.write_box(box, 1024, mine);
        auto w2 = co_await w2f;
        EXPECT_EQ(w2.error().kind(), DBErr::Kind::InvalidRange);
        auto l1f = v.box_view(box);
        const uint64_t l1 = co_await l1f;
        EXPECT_EQ(l1, 1024u);
        auto rf = v.read_box(box, 0, seen);
        auto r = co_await rf;
        ORB_CO_TRY(std::move(r));
        auto sf = v.set_box_len(box, 150);  // drops the page at 256 (bytes 256..)
        auto s = co_await sf;
        ORB_CO_TRY(std::move(s));
        EXPECT_EQ(v.state().box(box).pending.len(), 2u);  // pages 0, 128
        auto l2f = v.box_view(box);
        const uint64_t l2 = co_await l2f;
        EXPECT_EQ(l2, 150u);
      }
      auto cf = ctx.commit();
      auto c = co_await cf;
      ORB_CO_TRY(std::move(c));
      co_return seen;
    }
  };
  auto seen = orblib::block_on(Probe::run(db, id)).value();
  std::vector<uint8_t> want_seen(want.begin(), want.begin() + 300);
  std::fill_n(want_seen.begin() + 100, 200, 9);
  EXPECT_EQ(seen, want_seen);
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  std::vector<uint8_t> final_bytes(want_seen.begin(), want_seen.begin() + 150);
  EXPECT_EQ(read_box(db, id).value(), final_bytes);
}

// Another context changing a box that a live context holds fails, also after that
// context's apply, and succeeds once it has committed.
TEST(DBTest, SecondWriterOfABoxConflictsUntilTheFirstCommits) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  const BoxId id = run_tx(db, {create_op(pattern(1, 64))}, TxEnd::ApplyAndSyncCommit)->at(0);
  struct Flow {
    static orblib::Future<std::vector<std::string>> run(DBRef db, BoxId id) {
      std::vector<std::string> out;
      auto af = db->new_write_ctx();
      DBContextWrite a = co_await af;
      auto bf = db->new_write_ctx();
      DBContextWrite b = co_await bf;
      out.push_back(std::to_string(b.id() - a.id()));
      auto attempt = [](DBContextWrite& c, BoxId id, bool apply) -> orblib::Future<std::string> {
        auto lf = c.lock();
        DBContextWriteView v = co_await lf;
        auto gf = v.get_box(id);
        auto g = co_await gf;
        BoxRef box = *g;
        std::vector<uint8_t> byte{1};
        auto wf = v.write_box(box, 0, byte);
        auto w = co_await wf;
        if (!w) co_return w.error().to_string();
        if (apply) {
          auto pf = v.apply();
          auto p = co_await pf;
          if (!p) co_return p.error().to_string();
        }
        co_return std::string("ok");
      };
      auto s1 = attempt(a, id, true);
      out.push_back(co_await s1);
      auto s2 = attempt(b, id, false);
      out.push_back(co_await s2);
      auto cf = a.commit();
      auto c = co_await cf;
      out.push_back(c ? "committed" : c.error().to_string());
      auto s3 = attempt(b, id, false);
      out.push_back(co_await s3);
      auto c2f = b.commit();
      auto c2 = co_await c2f;
      out.push_back(c2 ? "committed" : c2.error().to_string());
      co_return out;
    }
  };
  EXPECT_EQ(orblib::block_on(Flow::run(db, id)),
            (std::vector<std::string>{"1", "ok",
                                      "Try access on occupied resource: Conflict write on box data",
                                      "committed", "ok", "committed"}));
}

TEST(DBTest, ContextIdsRunUpwardsSkippingUsedAndTheReservedOne) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  struct Ids {
    static orblib::Future<std::vector<ContextId>> run(DBRef db) {
      std::vector<ContextId> out;
      {
        auto lf = db->ctx_ids().lock();
        auto g = co_await lf;
        g->last = 0xFFFFFFFD;
        g->used.insert(0);  // still in use
      }
      auto af = db->new_write_ctx();
      DBContextWrite a = co_await af;  // 0xFFFFFFFE
      auto bf = db->new_write_ctx();
      DBContextWrite b = co_await bf;  // 0xFFFFFFFF is skipped, 0 is used: 1
      out = {a.id(), b.id()};
      auto c1 = a.commit();
      (void)co_await c1;
      auto c2 = b.commit();
      (void)co_await c2;
      co_return out;
    }
  };
  EXPECT_EQ(orblib::block_on(Ids::run(db)), (std::vector<ContextId>{0xFFFFFFFE, 1}));
}

// A dropped context leaves nothing behind: its created box is gone, the box it wrote keeps
// its committed bytes, and the next owner of that box sees the committed length, not the
// dropped context's pending one.
TEST(DBTest, DroppedContextLeavesNoTrace) {
  TempDir dir;
  const std::string path = dir.file("db");
  DBRef db = create_db(path);
  const BoxId id = run_tx(db, {create_op(pattern(1, 500))}, TxEnd::ApplyAndSyncCommit)->at(0);
  auto dropped = run_tx(
      db, {len_op(id, 4000), write_op(id, 3000, pattern(5, 100)), create_op(pattern(6, 100))},
      TxEnd::Drop);
  ASSERT_TRUE(dropped);
  const BoxId made = dropped->at(0);
  test_support::wait_contexts_done(db);
  EXPECT_FALSE(db->is_dirty());
  EXPECT_EQ(read_box(db, id).value(), pattern(1, 500));
  EXPECT_EQ(read_box(db, made).error().to_string(), "Value not found: id not found when get box");
  // A later writer that only touches the box commits its own length, not 4000.
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, {1})}, TxEnd::ApplyAndSyncCommit));
  db.reset();
  db = load_db(path);
  auto want = pattern(1, 500);
  want[0] = 1;
  EXPECT_EQ(read_box(db, id).value(), want);
  EXPECT_EQ(list_used(db), test_support::kOwnBoxes + 1);
  // The freed id is handed out again.
  EXPECT_EQ(run_tx(db, {create_op({})}, TxEnd::ApplyAndSyncCommit)->at(0), made);
}

TEST(DBTest, RemovedBoxFreesItsIdAndItsSpace) {
  TempDir dir;
  const std::string path = dir.file("db");
  DBRef db = create_db(path);
  auto ids = run_tx(db, {create_op(pattern(1, 3000)), create_op(pattern(2, 10))},
                    TxEnd::ApplyAndSyncCommit)
                 .value();
  ASSERT_TRUE(run_tx(db, {write_op(ids[0], 0, {5}), remove_op(ids[0])}, TxEnd::ApplyAndSyncCommit));
  EXPECT_EQ(read_box(db, ids[0]).error().kind(), DBErr::Kind::ValueNotFound);
  EXPECT_EQ(lock_now(db)->cache.changed_boxes.size(), 0u);
  // The removed box's chunks are free again after the flush and are reused.
  const uint64_t file_len = lock_now(db)->storage.unit().len();
  auto again = run_tx(db, {create_op(pattern(3, 3000))}, TxEnd::ApplyAndSyncCommit).value();
  EXPECT_EQ(again[0], ids[0]);
  EXPECT_EQ(lock_now(db)->storage.unit().len(), file_len);
  db.reset();
  db = load_db(path);
  EXPECT_EQ(read_box(db, again[0]).value(), pattern(3, 3000));
  EXPECT_EQ(read_box(db, ids[1]).value(), pattern(2, 10));
}

// Bytes between an old and a new length read as zero, whichever layer holds the box: the
// context's pending pages, the write cache, storage, and the file after a reopen. The chunks
// a grown box takes held another box's bytes (0xAB), released two flushes before.
TEST(DBTest, GrownBoxReadsZerosPastItsOldLength) {
  TempDir dir;
  const std::string path = dir.file("db");
  DBRef db = create_db(path);
  const BoxId old_box =
      run_tx(db, {create_op(std::vector<uint8_t>(4096, 0xAB))}, TxEnd::ApplyAndSyncCommit)->at(0);
  ASSERT_TRUE(run_tx(db, {remove_op(old_box)}, TxEnd::ApplyAndSyncCommit));
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  auto want = pattern(3, 100);
  want.resize(3000);
  // Grown within a class and across classes, then shrunk and grown again before a flush.
  const BoxId id = run_tx(db, {create_op(pattern(3, 100))}, TxEnd::ApplyAndSyncCommit)->at(0);
  ASSERT_TRUE(run_tx(db, {len_op(id, 3000)}, TxEnd::Commit));
  EXPECT_EQ(read_box(db, id).value(), want) << "write cache";
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  EXPECT_EQ(read_box(db, id).value(), want) << "storage";
  ASSERT_TRUE(run_tx(db, {len_op(id, 50)}, TxEnd::Commit));
  ASSERT_TRUE(run_tx(db, {len_op(id, 3000)}, TxEnd::Commit));
  std::fill(want.begin() + 50, want.end(), 0);
  EXPECT_EQ(read_box(db, id).value(), want) << "shrunk and grown in the write cache";
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  EXPECT_EQ(read_box(db, id).value(), want) << "shrunk and grown, flushed";
  // Within one context: shrink, grow, read back before the apply.
  struct Probe {
    static orblib::Future<DBResult<std::vector<uint8_t>>> run(DBRef db, BoxId id) {
      auto nf = db->new_write_ctx();
      DBContextWrite ctx = co_await nf;
      std::vector<uint8_t> seen(3000);
      {
        auto lf = ctx.lock();
        DBContextWriteView v = co_await lf;
        auto gf = v.get_box(id);
        auto g = co_await gf;
        BoxRef box = ORB_CO_TRY(std::move(g));
        std::vector<uint8_t> one{7};
        auto wf = v.write_box(box, 20, one);
        auto w = co_await wf;
        ORB_CO_TRY(std::move(w));
        auto sf = v.set_box_len(box, 10);
        auto s = co_await sf;
        ORB_CO_TRY(std::move(s));
        auto gf2 = v.set_box_len(box, 3000);
        auto g2 = co_await gf2;
        ORB_CO_TRY(std::move(g2));
        auto rf = v.read_box(box, 0, seen);
        auto r = co_await rf;
        ORB_CO_TRY(std::move(r));
      }
      auto cf = ctx.commit();
      auto c = co_await cf;
      ORB_CO_TRY(std::move(c));
      co_return seen;
    }
  };
  std::fill(want.begin() + 10, want.end(), 0);
  EXPECT_EQ(orblib::block_on(Probe::run(db, id)).value(), want) << "pending pages";
  EXPECT_EQ(read_box(db, id).value(), want) << "applied";
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  db.reset();
  db = load_db(path);
  EXPECT_EQ(read_box(db, id).value(), want) << "reopened";
}

// A context that shrinks a box from the largest length drops the pending pages past the new
// end, the last page included (rounding that length up once wrapped to zero, so no page was
// dropped and old bytes came back when the box grew again); lengths past the largest, up to
// UINT64_MAX, are refused and change nothing.
TEST(DBTest, ShrinkFromTheLargestLengthDropsEveryPagePastTheEnd) {
  DBRef db = test_support::mem_db();
  const BoxId id = run_tx(db, {create_op(pattern(1, 300))}, TxEnd::ApplyAndSyncCommit)->at(0);
  constexpr uint64_t kMax = DBStorageSingle::kMaxBoxLen;
  struct Probe {
    static orblib::Future<DBResult<std::vector<uint8_t>>> run(DBRef db, BoxId id) {
      auto nf = db->new_write_ctx();
      DBContextWrite ctx = co_await nf;
      std::vector<uint8_t> seen(6000);
      std::vector<uint8_t> last(1);
      {
        auto lf = ctx.lock();
        DBContextWriteView v = co_await lf;
        auto gf = v.get_box(id);
        auto g = co_await gf;
        BoxRef box = ORB_CO_TRY(std::move(g));
        for (uint64_t bad : {kMax + 1, UINT64_MAX - 10, UINT64_MAX}) {
          auto bf = v.set_box_len(box, bad);
          auto b = co_await bf;
          EXPECT_FALSE(b.has_value()) << bad;
        }
        auto uf = v.set_box_len(box, kMax);
        auto u = co_await uf;
        ORB_CO_TRY(std::move(u));
        std::vector<uint8_t> one{7};
        for (uint64_t at : {uint64_t{20}, uint64_t{5000}, kMax - 1}) {
          auto wf = v.write_box(box, at, one);
          auto w = co_await wf;
          ORB_CO_TRY(std::move(w));
        }
        auto sf = v.set_box_len(box, 10);
        auto s = co_await sf;
        ORB_CO_TRY(std::move(s));
        auto af = v.set_box_len(box, kMax);
        auto a = co_await af;
        ORB_CO_TRY(std::move(a));
        auto rf = v.read_box(box, 0, seen);
        auto r = co_await rf;
        ORB_CO_TRY(std::move(r));
        auto lrf = v.read_box(box, kMax - 1, last);
        auto lr = co_await lrf;
        ORB_CO_TRY(std::move(lr));
        auto bf = v.set_box_len(box, 6000);
        auto b = co_await bf;
        ORB_CO_TRY(std::move(b));
      }
      auto cf = ctx.commit();
      auto c = co_await cf;
      ORB_CO_TRY(std::move(c));
      seen.push_back(last[0]);
      co_return seen;
    }
  };
  auto want = pattern(1, 10);
  want.resize(6001);
  EXPECT_EQ(orblib::block_on(Probe::run(db, id)).value(), want);
  want.pop_back();
  EXPECT_EQ(read_box(db, id).value(), want) << "applied";
}

// The write view refuses ranges past the box's pending length, also those whose end does
// not fit 64 bits, and reads past it; nothing of a refused write reaches the box.
TEST(DBTest, WriteViewRefusesRangesPastTheLength) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  const BoxId id = run_tx(db, {create_op(pattern(1, 300))}, TxEnd::ApplyAndSyncCommit)->at(0);
  struct Case {
    uint64_t pos;
    size_t len;
  };
  for (const Case c : {Case{~0ull - 10, 20}, Case{295, 10}, Case{300, 1}, Case{1ull << 40, 1}}) {
    auto w = run_tx(db, {write_op(id, c.pos, std::vector<uint8_t>(c.len, 9))},
                    TxEnd::ApplyAndSyncCommit);
    ASSERT_FALSE(w) << c.pos;
    EXPECT_EQ(w.error().kind(), DBErr::Kind::InvalidRange) << c.pos;
  }
  test_support::wait_contexts_done(db);
  EXPECT_FALSE(db->is_dirty());
  EXPECT_EQ(read_box(db, id).value(), pattern(1, 300));
  // A write that ends exactly at the length is fine; a read past it is refused.
  ASSERT_TRUE(
      run_tx(db, {write_op(id, 290, std::vector<uint8_t>(10, 9))}, TxEnd::ApplyAndSyncCommit));
  struct Read {
    static orblib::Future<DBResult<void>> run(DBRef db, BoxId id, uint64_t pos, size_t n) {
      auto nf = db->new_write_ctx();
      DBContextWrite ctx = co_await nf;
      DBResult<void> r;
      {
        auto lf = ctx.lock();
        DBContextWriteView v = co_await lf;
        auto gf = v.get_box(id);
        auto g = co_await gf;
        BoxRef box = ORB_CO_TRY(std::move(g));
        std::vector<uint8_t> buf(n);
        auto rf = v.read_box(box, pos, buf);
        r = co_await rf;
      }
      auto cf = ctx.commit();
      auto c = co_await cf;
      ORB_CO_TRY(std::move(c));
      co_return r;
    }
  };
  EXPECT_TRUE(orblib::block_on(Read::run(db, id, 0, 300)));
  EXPECT_EQ(orblib::block_on(Read::run(db, id, 250, 51)).error().kind(), DBErr::Kind::InvalidRange);
  EXPECT_EQ(orblib::block_on(Read::run(db, id, ~0ull, 2)).error().kind(),
            DBErr::Kind::InvalidRange);
}

// An allocation that cannot succeed changes nothing: the database stays usable.
TEST(DBTest, OversizedBoxIsRefusedWithoutEndingWrites) {
  TempDir dir;
  const std::string path = dir.file("db");
  DBRef db = create_db(path);
  for (const uint64_t len : {uint64_t{1} << 62, uint64_t{~0ull}}) {
    TxOp huge;
    huge.n = len;
    EXPECT_FALSE(run_tx(db, {huge}, TxEnd::ApplyAndSyncCommit)) << len;
    test_support::wait_contexts_done(db);
    EXPECT_FALSE(db->is_dirty()) << len;
  }
  const BoxId id = run_tx(db, {create_op(pattern(1, 100))}, TxEnd::ApplyAndSyncCommit)->at(0);
  EXPECT_FALSE(run_tx(db, {len_op(id, 1ull << 62)}, TxEnd::ApplyAndSyncCommit));
  test_support::wait_contexts_done(db);
  EXPECT_FALSE(db->is_dirty());
  db.reset();
  db = load_db(path);
  EXPECT_EQ(read_box(db, id).value(), pattern(1, 100));
}

// A failed change marks the database dirty: later changes and flushes are refused, and a
// reopen shows the last flushed state.
TEST(DBTest, FailureMarksDirtyAndReopenShowsTheLastFlush) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto plan = std::make_shared<test_support::FaultPlan>();
  DBRef db = test_support::create_on(std::make_unique<test_support::FaultUnit>(
                                         std::make_unique<test_support::MemStorage>(bytes), plan))
                 .value();
  const BoxId id = run_tx(db, {create_op(pattern(1, 100))}, TxEnd::ApplyAndSyncCommit)->at(0);
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, {9})}, TxEnd::Commit));
  plan->fail_at = plan->ops + 3;  // a write or sync of the next flush
  EXPECT_FALSE(orblib::block_on(db->sync_locked()));
  EXPECT_TRUE(db->is_dirty());
  EXPECT_EQ(run_tx(db, {create_op({1})}, TxEnd::Commit).error().to_string(),
            "DB data is dirty and need reload");
  EXPECT_EQ(orblib::block_on(db->sync_locked()).error().kind(), DBErr::Kind::DBDataDirty);
  test_support::wait_contexts_done(db);
  db.reset();
  db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  EXPECT_FALSE(db->is_dirty());
  EXPECT_EQ(read_box(db, id).value(), pattern(1, 100));
}

// A flush that fails part-way (here the file cannot grow: a full disk) leaves the database
// dirty, with the system's error; the file still opens in its state before that flush.
TEST(DBTest, FailedFlushMarksDirty) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  const BoxId id = [&] {
    DBRef db = test_support::create_on(std::make_unique<test_support::MemStorage>(bytes)).value();
    return run_tx(db, {create_op(pattern(1, 100))}, TxEnd::ApplyAndSyncCommit)->at(0);
  }();
  {
    auto plan = std::make_shared<test_support::FaultPlan>();
    plan->len_limit = bytes->size();
    DBRef db = test_support::load_on(std::make_unique<test_support::FaultUnit>(
                                         std::make_unique<test_support::MemStorage>(bytes), plan))
                   .value();
    auto grow = run_tx(db, {len_op(id, 200000), write_op(id, 100, pattern(2, 199900))},
                       TxEnd::ApplyAndSyncCommit);
    ASSERT_FALSE(grow);
    EXPECT_EQ(grow.error(), DBErr::io_err(IoError{ENOSPC}));
    EXPECT_TRUE(db->is_dirty());
    EXPECT_EQ(orblib::block_on(db->sync_locked()).error().kind(), DBErr::Kind::DBDataDirty);
    test_support::wait_contexts_done(db);
  }
  DBRef db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  EXPECT_EQ(read_box(db, id).value(), pattern(1, 100));
}

// The apply that brings the cached pages to half the cache limit flushes by itself.
TEST(DBTest, ApplyFlushesAtHalfTheCacheLimit) {
  TempDir dir;
  DBOptions opts;
  opts.cache_size_limit = 128 * 32;  // flush at 16 cached pages of 128 bytes
  DBRef db = create_db(dir.file("db"), opts);
  const BoxId id =
      run_tx(db, {create_op(std::vector<uint8_t>(128 * 20, 1))}, TxEnd::ApplyAndSyncCommit)->at(0);
  ASSERT_TRUE(run_tx(db, {write_op(id, 0, std::vector<uint8_t>(128 * 15, 2))}, TxEnd::Commit));
  EXPECT_EQ(lock_now(db)->cache.cached_page_bytes, 128u * 15);
  ASSERT_TRUE(run_tx(db, {write_op(id, 128 * 15, std::vector<uint8_t>(128, 3))}, TxEnd::Commit));
  EXPECT_EQ(lock_now(db)->cache.cached_page_bytes, 0u);
  EXPECT_TRUE(lock_now(db)->cache.changed_boxes.empty());

  // An apply that is synced at once leaves the flush to that sync: one flush, not two.
  const uint64_t syncs = FileStorage::sync_count();
  ASSERT_TRUE(
      run_tx(db, {write_op(id, 0, std::vector<uint8_t>(128 * 20, 4))}, TxEnd::ApplyAndSyncCommit));
  EXPECT_EQ(FileStorage::sync_count() - syncs, 4u);
  EXPECT_EQ(lock_now(db)->cache.cached_page_bytes, 0u);
  EXPECT_EQ(read_box(db, id).value(), std::vector<uint8_t>(128 * 20, 4));
}

// A flush with nothing to write still moves the meta block through both of its writes, and
// only those: four syncs, no backups named.
TEST(DBTest, EmptyFlushWritesOnlyTheMetaBlock) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  const std::vector<uint8_t> before = test_support::RawFile::read(dir.file("db")).bytes;
  const uint64_t syncs = FileStorage::sync_count();
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  EXPECT_EQ(FileStorage::sync_count() - syncs, 4u);
  const std::vector<uint8_t> after = test_support::RawFile::read(dir.file("db")).bytes;
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (i < SafeMetaDup::kPos || i >= SafeMetaDup::kPos + 85) {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
  const MetaCopy v = lock_now(db)->meta.valid();
  EXPECT_EQ(v.cache, CacheWritePtrs{});
  EXPECT_EQ(v.bak, BakPtrs{});
  EXPECT_EQ(v.head.backup_pos, 0u);
}

TEST(DBTest, SyncAnnouncesItselfOnThePool) {
  TempDir dir;
  DBRef db = create_db(dir.file("db"));
  std::atomic<int> seen{0};
  auto token = orblib::make_listener_token();
  db->sync_event()->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<orblib::TaskSignal>(
                 [&seen](const orblib::TaskSignal&) { seen.fetch_add(1); }));
  orblib::TaskEventRegistration<orblib::TaskSignal> keep(db->sync_event(), token);
  ASSERT_TRUE(orblib::block_on(db->sync_locked()));
  EXPECT_TRUE(orblib::test_support::eventually([&] { return seen.load() >= 1; }));
}

// A flush's syncs wait for the disk off the runtime's workers, and committed readers share
// the database meanwhile: with a sync held up, a reader reads the box being flushed (its
// applied bytes) and another box, and returns before the sync does.
TEST(DBTest, CommittedReadsProceedWhileAFlushWaitsForTheDisk) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int waiting = 0;
  };
  struct GateUnit final : StorageUnit {
    GateUnit(std::shared_ptr<std::vector<uint8_t>> b, std::shared_ptr<Gate> g)
        : inner(std::move(b)), gate(std::move(g)) {}
    test_support::MemStorage inner;
    std::shared_ptr<Gate> gate;
    const std::string& name() const override { return inner.name(); }
    uint64_t len() const override { return inner.len(); }
    DBResult<void> read(uint64_t p, std::span<uint8_t> b) const override {
      return inner.read(p, b);
    }
    DBResult<uint64_t> write(uint64_t p, std::span<const iovec> b) override {
      return inner.write(p, b);
    }
    DBResult<void> set_len(uint64_t n) override { return inner.set_len(n); }
    DBResult<void> sync(Sync) override {
      std::unique_lock l(gate->m);
      ++gate->waiting;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return !gate->closed; });
      --gate->waiting;
      return {};
    }
  };
  auto gate = std::make_shared<Gate>();
  DBRef db = test_support::create_on(
                 std::make_unique<GateUnit>(std::make_shared<std::vector<uint8_t>>(), gate))
                 .value();
  const auto ids = run_tx(db, {create_op(pattern(1, 500)), create_op(pattern(2, 500))},
                          TxEnd::ApplyAndSyncCommit)
                       .value();
  {
    std::lock_guard l(gate->m);
    gate->closed = true;
  }
  std::thread writer([&] {
    EXPECT_TRUE(run_tx(db, {write_op(ids[1], 0, pattern(3, 200))}, TxEnd::ApplyAndSyncCommit));
  });
  {
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->waiting > 0; });
  }
  struct Read {
    static orblib::Future<DBResult<std::vector<uint8_t>>> run(DBRef db, BoxId id) {
      auto lf = DBContext::lock(db);
      DBContext ctx = co_await lf;
      auto gf = ctx.get_box(id);
      auto g = co_await gf;
      BoxRef box = ORB_CO_TRY(std::move(g));
      std::vector<uint8_t> out(500);
      auto rf = ctx.read_committed(box, 0, out);
      auto r = co_await rf;
      ORB_CO_TRY(std::move(r));
      co_return out;
    }
  };
  auto want = pattern(2, 500);
  std::copy_n(pattern(3, 200).begin(), 200, want.begin());
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    EXPECT_EQ(orblib::block_on(Read::run(db, ids[0])).value(), pattern(1, 500));
    EXPECT_EQ(orblib::block_on(Read::run(db, ids[1])).value(), want);
    read_done = true;
  });
  EXPECT_TRUE(orblib::test_support::eventually([&] { return read_done.load(); }));
  {
    std::lock_guard l(gate->m);
    EXPECT_GT(gate->waiting, 0);  // the sync is still held up
    gate->closed = false;
    gate->cv.notify_all();
  }
  reader.join();
  writer.join();
  EXPECT_EQ(read_box(db, ids[1]).value(), want);
}

}  // namespace
}  // namespace orbdb
