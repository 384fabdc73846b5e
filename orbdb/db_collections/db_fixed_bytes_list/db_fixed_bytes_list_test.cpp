/*
 * Drives the fixed bytes list through its changes and compares both the elements read back and the
 * exact box length, since the length shows whether a lone element was stored short. The later
 * tests turn to state that outlives one call: the inner shared through the registry, the records
 * that save writes, and the last changer, which decides whether lock reuses, reloads or refuses
 * the shared state.
 */
#include "orbdb/db_collections/db_fixed_bytes_list/db_fixed_bytes_list.h"

#include <gtest/gtest.h>

#include <numeric>

#include "orbdb/db_collections/db_btree_map/btree_map/data_info.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

// Two bytes long, so its list's elements start at 20 + 2 = 22, against 20 + 32 = 52 for
// DBBtreeDataInfo; the difference lets a test open a box that carries another owner's meta size.
struct Meta2 {
  uint8_t a = 0;
  uint8_t b = 0;
  ORB_CONST_SIZE_FIELDS(a, b)
  friend bool operator==(const Meta2&, const Meta2&) = default;
};

}  // namespace
}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::Meta2, "test::Meta2");
}  // namespace orblib

namespace orbdb {
namespace {

using orblib::block_on;
using List = DBFixedBytesListWithMeta<DBBtreeDataInfo>;
using List2 = DBFixedBytesListWithMeta<Meta2>;
using P = std::vector<std::vector<uint8_t>>;

using test_support::mem_db;

// The last byte is non-zero for the small tags used here, so a lone element keeps its full length;
// elem(1, 5) is 01 00 00 00 02. With n = 1 the tag itself would be overwritten.
std::vector<uint8_t> elem(uint8_t tag, size_t n = 8) {
  std::vector<uint8_t> v(n, 0);
  v[0] = tag;
  v[n - 1] = static_cast<uint8_t>(tag + 1);
  return v;
}

class FixedBytesListTestBase : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

// Each typed test runs once per context kind, because the list's templates accept a write view as
// well as a plain context.
template <class Ctx>
class FixedBytesListTest : public FixedBytesListTestBase {};
using Contexts = ::testing::Types<test_support::WriteBoxCtx, test_support::PlainBoxCtx>;
TYPED_TEST_SUITE(FixedBytesListTest, Contexts);

TYPED_TEST(FixedBytesListTest, CreateReadAndShortenedSingleElement) {
  auto db = mem_db();
  TypeParam t(db);
  auto& ctx = t.ctx();
  auto box = t.create_box(0);
  auto len = [&] { return block_on(db_box::len(box, ctx)); };
  auto list = block_on(List::create(ctx, box, 64, DBBtreeDataInfo{}, {})).value();
  EXPECT_EQ(len(), 52u);
  EXPECT_EQ(block_on(db_box::data_type(box, ctx)), DBBoxDataType::FixedBytesList);
  auto g = block_on(list.lock(ctx)).value();
  EXPECT_EQ(g.info(), (db_fixed_bytes_list::MInfo{64, 0, 32, 52}));
  // Reading nothing at the end of the list is in range, since start may equal elem_count; one
  // element from there is not.
  EXPECT_TRUE(block_on(List::read(g, ctx, 0, 0)).value().empty());
  EXPECT_EQ(block_on(List::read(g, ctx, 0, 1)).error(),
            DBErr::invalid_param("fixed bytes list read out of range"));

  std::vector<uint8_t> piece(64, 0);
  piece[3] = 9;
  ASSERT_TRUE(block_on(List::push(g, ctx, P{piece})));
  EXPECT_EQ(len(), 52u + 4) << "stored without its trailing zeros";
  EXPECT_EQ(block_on(List::read(g, ctx, 0, 1)).value(), piece);
  // Rewriting the single element keeps it short, at least as long as it was.
  std::vector<uint8_t> other(64, 0);
  other[1] = 5;
  // Two bytes would hold 00 05, but the box already stores four, so 00 05 00 00 is written and the
  // old 9 at index 3 is cleared. Writing only two would let it show through in the next read.
  ASSERT_TRUE(block_on(List::write(g, ctx, 0, P{other})));
  EXPECT_EQ(len(), 52u + 4);
  EXPECT_EQ(block_on(List::read(g, ctx, 0, 1)).value(), other);
  other[40] = 1;
  ASSERT_TRUE(block_on(List::write(g, ctx, 0, P{other})));
  EXPECT_EQ(len(), 52u + 41);
  // A second element pads the first back to its width.
  ASSERT_TRUE(block_on(List::push(g, ctx, P{piece})));
  // The box ended at 93, short of the first element's end at 116, so push writes 23 zeros from 93
  // before it places the second element at 116.
  EXPECT_EQ(len(), 52u + 128);
  auto both = block_on(List::read_items(g, ctx, 0, 2)).value();
  EXPECT_EQ(std::vector<uint8_t>(both.row(0).begin(), both.row(0).end()), other);
  EXPECT_EQ(std::vector<uint8_t>(both.row(1).begin(), both.row(1).end()), piece);
  EXPECT_EQ(block_on(List::read_items(g, ctx, 5, 0)).value().len(), 0u);

  // An all-zero piece onto an empty list stores nothing.
  ASSERT_TRUE(block_on(List::clear(g, ctx)));
  EXPECT_EQ(len(), 52u);
  // The count still becomes 1 though no byte is stored, so the read below rests wholly on padding.
  ASSERT_TRUE(block_on(List::push(g, ctx, P{std::vector<uint8_t>(64, 0)})));
  EXPECT_EQ(len(), 52u);
  EXPECT_EQ(block_on(List::read(g, ctx, 0, 1)).value(), std::vector<uint8_t>(64, 0));

  // The element size is fixed while the list holds elements.
  EXPECT_EQ(List::set_elem_size(g, 8).error().kind(), DBErr::Kind::ErrMsg);
  ASSERT_TRUE(block_on(List::clear(g, ctx)));
  ASSERT_TRUE(List::set_elem_size(g, 8));
  // The count passed is the resulting list size, not the number of pieces: 7 bytes of 8 pass only
  // when that element will be alone.
  EXPECT_EQ(List::check_piece_len(8, 2, P{elem(1, 7)}).error().to_string(),
            "err msg: Unmatched bytes piece len: 7, 8");
  EXPECT_TRUE(List::check_piece_len(8, 1, P{elem(1, 7)}));
  // A list whose element size is 0 takes the first piece's.
  ASSERT_TRUE(List::set_elem_size(g, 0));
  ASSERT_TRUE(block_on(List::push(g, ctx, P{elem(1, 5), elem(2, 5)})));
  EXPECT_EQ(g.info().elem_size, 5u);
  EXPECT_EQ(g.info().elem_count, 2u);
}

TYPED_TEST(FixedBytesListTest, SwapRemoveFillsTheGapFromTheEnd) {
  auto db = mem_db();
  TypeParam t(db);
  auto& ctx = t.ctx();
  struct Case {
    uint64_t at, n;
    std::vector<uint8_t> after;  // element tags
  };
  // The number moved is min(n, count - n - at). Removing 3 at 2 leaves five behind the gap, so 7,
  // 8 and 9 fill it; at 6 only 9 is left to move; at 7, or when all ten go, nothing moves.
  const Case cases[] = {
      {2, 3, {0, 1, 7, 8, 9, 5, 6}},
      {6, 3, {0, 1, 2, 3, 4, 5, 9}},
      {7, 3, {0, 1, 2, 3, 4, 5, 6}},
      {0, 10, {}},
  };
  for (const Case& c : cases) {
    auto box = t.create_box(0);
    std::vector<std::vector<uint8_t>> pieces;
    for (uint8_t i = 0; i < 10; ++i) pieces.push_back(elem(i));
    auto list = block_on(List::create(ctx, box, 8, DBBtreeDataInfo{}, pieces)).value();
    auto g = block_on(list.lock(ctx)).value();
    ASSERT_TRUE(block_on(List::swap_remove(g, ctx, c.at, c.n)));
    std::vector<uint8_t> bytes;
    for (uint8_t tag : c.after) {
      auto e = elem(tag);
      bytes.insert(bytes.end(), e.begin(), e.end());
    }
    EXPECT_EQ(block_on(List::read(g, ctx, 0, c.after.size())).value(), bytes) << c.at;
    EXPECT_EQ(block_on(db_box::len(box, ctx)), 52 + bytes.size()) << c.at;
  }
}

TYPED_TEST(FixedBytesListTest, SaveWritesWhatTheBitsNameAndOpensShareOneInner) {
  auto db = mem_db();
  TypeParam t(db);
  auto& ctx = t.ctx();
  auto box = t.create_box(0);
  auto list = block_on(List::create(ctx, box, 8, DBBtreeDataInfo{}, {})).value();
  auto again = block_on(List::open(ctx, box)).value();
  EXPECT_EQ(list.inner(), again.inner());
  {
    auto g = block_on(again.lock(ctx)).value();
    ASSERT_TRUE(block_on(List::push(g, ctx, P{elem(1), elem(2), elem(3)})));
    // Changing the meta through the guard sets no bit; without set_meta_changed, save would write
    // only the MInfo record and 77 would be lost.
    g.meta().len = 77;
    g.set_meta_changed();
    ASSERT_TRUE(block_on(List::save(g, ctx)));
    EXPECT_EQ(g.flags, 0);
  }
  // With the registry emptied, open has to load from the box, so the values below come from what
  // save wrote and not from shared memory.
  collection_rw_lock::reset_for_tests();
  auto fresh = block_on(List::open(ctx, box)).value();
  EXPECT_NE(fresh.inner(), list.inner());
  auto g = block_on(fresh.lock(ctx)).value();
  EXPECT_EQ(g.info().elem_count, 3u);
  EXPECT_EQ(g.meta().len, 77u);
  // Another meta type under the same box is refused by the registry.
  EXPECT_EQ(block_on(List2::open(ctx, box)).error().to_string(), "Err: Type key duplicated");
}

// Opening boxes whose 20-byte record and box length disagree.
TEST_F(FixedBytesListTestBase, OpenChecksTheStoredRecord) {
  auto db = mem_db();
  test_support::PlainBoxCtx t(db);
  auto& ctx = t.ctx();
  using MInfo = db_fixed_bytes_list::MInfo;
  struct Case {
    const char* why;
    MInfo info;
    uint64_t box_len;
    const char* error;  // nullptr: opens
  };
  // The two records take 22 bytes, so offset 21 lies inside them. 2^31 * 2^33 is 2^64, which wraps
  // to 0 in 64 bits and would seem to fit; 22 + 3 * 2 = 28 runs past a box of 27; a lone 4-byte
  // element may have just 1 byte stored.
  const Case cases[] = {
      {"meta size of another owner",
       {2, 1, 32, 52},
       60,
       "DB data err: Fixed bytes list meta size not match"},
      {"an all-zero record gets the meta size, then fails the offset check",
       {0, 0, 0, 0},
       22,
       "DB data err: invalid bytes list info"},
      {"data offset inside the records", {2, 0, 2, 21}, 22, "DB data err: invalid bytes list info"},
      {"data offset past the box", {2, 0, 2, 40}, 22, "DB data err: invalid bytes list info"},
      {"count times size overflows",
       {0x80000000, 0x200000000, 2, 22},
       22,
       "DB data err: fixed bytes list elements past the box"},
      {"elements past the box",
       {2, 3, 2, 22},
       27,
       "DB data err: fixed bytes list elements past the box"},
      {"a shortened single element", {4, 1, 2, 22}, 23, nullptr},
      {"a box shorter than the record",
       {0, 0, 0, 0},
       10,
       "DB const size serialize err: Unexpected end when deserialize "
       "orbdb::db_collections::db_fixed_bytes_list::MInfo from data."},
  };
  for (const Case& c : cases) {
    auto box = t.create_box(c.box_len);
    if (c.box_len >= 20) {
      ASSERT_TRUE(block_on(db_common::write_meta(ctx, box, c.info)));
    }
    auto r = block_on(List2::open(ctx, box));
    if (!c.error) {
      EXPECT_TRUE(r) << c.why << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.error) << c.why;
    // Registration comes after a successful load; otherwise a later open would hand out a list
    // that had failed its checks.
    EXPECT_FALSE(collection_rw_lock::lookup<List2::Inner>(box, kFixedBytesListKey).value())
        << c.why << ": nothing registered";
  }
  // The unset record was written back with the meta size.
  auto box = t.create_box(22);
  // The record is written back before the layout check, so the meta size stays in the box although
  // open fails on offset 0.
  ASSERT_TRUE(block_on(List2::open(ctx, box)).error().kind() == DBErr::Kind::DBDataErr);
  EXPECT_EQ(block_on(db_common::read_box_record<MInfo>(ctx, box)).value().meta_size, 2u);
}

// A context's changes live in the shared list only while that context may still commit.
TEST_F(FixedBytesListTestBase, AnotherContextSeesOnlyCommittedState) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto db = test_support::create_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  BoxId id;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    ASSERT_TRUE(block_on(List::create(w.ctx(), box, 8, DBBtreeDataInfo{}, P{elem(1)})));
  }
  // The guard goes at the end of the lambda, so what a later lock meets is the last-changer mark
  // and not a held lock.
  auto push_one = [&](DBContextWriteView& v) {
    auto box = block_on(v.get_box(id)).value();
    auto list = block_on(List::open(v, box)).value();
    auto g = block_on(list.lock(v)).value();
    ASSERT_TRUE(block_on(List::push(g, v, P{elem(9)})));
    ASSERT_TRUE(block_on(List::save(g, v)));
  };
  auto count_in = [&](DBContextWriteView& v) -> DBResult<uint64_t> {
    auto box = block_on(v.get_box(id)).value();
    auto list = block_on(List::open(v, box)).value();
    auto g = block_on(list.lock(v));
    if (!g) return std::unexpected(g.error());
    return g->info().elem_count;
  };
  {
    auto a = block_on(db->new_write_ctx());
    {
      auto va = block_on(a.lock());
      push_one(va);
    }
    {
      auto b = block_on(db->new_write_ctx());
      auto vb = block_on(b.lock());
      EXPECT_EQ(count_in(vb).error(), DBErr::res_occupied("Conflict write on box data"))
          << "the changer is still open";
    }
    // Dropped without commit: aborted.
  }
  // The ended context's id has to leave the used set first, or the next lock would still answer
  // ResOccupied.
  test_support::wait_contexts_done(db);
  {
    test_support::WriteBoxCtx w(db);
    // The shared state still says 2 from the aborted push; lock finds that another context changed
    // it last and has ended, and loads 1 from the box.
    EXPECT_EQ(count_in(w.ctx()).value(), 1u) << "the aborted push is gone";
    push_one(w.ctx());
  }
  test_support::wait_contexts_done(db);
  {
    test_support::WriteBoxCtx w(db);
    EXPECT_EQ(count_in(w.ctx()).value(), 2u) << "the committed push stays";
  }
  ASSERT_TRUE(block_on(db->sync_locked()));
  test_support::wait_contexts_done(db);
  db.reset();
  // The registry still holds the old boxes' lists: the reopened database's are new ones.
  db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
  test_support::WriteBoxCtx w(db);
  EXPECT_EQ(count_in(w.ctx()).value(), 2u) << "a reopen sees the committed elements";
}

TEST_F(FixedBytesListTestBase, AFailedChangePoisonsTheContext) {
  auto db = mem_db();
  BoxId id;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    ASSERT_TRUE(block_on(List::create(w.ctx(), box, 8, DBBtreeDataInfo{}, P{elem(1)})));
  }
  {
    auto c = block_on(db->new_write_ctx());
    {
      auto v = block_on(c.lock());
      auto box = block_on(v.get_box(id)).value();
      auto list = block_on(List::open(v, box)).value();
      auto g = block_on(list.lock(v)).value();
      ASSERT_TRUE(block_on(List::push(g, v, P{elem(2)})));
      // Five bytes against 8 are refused before anything is written, yet push poisons the context
      // on any error.
      EXPECT_FALSE(block_on(List::push(g, v, P{elem(3, 5)}))) << "wrong piece length";
      EXPECT_TRUE(c.poisoned());
      EXPECT_EQ(block_on(v.apply()).error(), DBErr::logic_err(kPoisonedText));
      EXPECT_EQ(block_on(v.apply_and_sync()).error(), DBErr::logic_err(kPoisonedText));
    }
    // The commit is refused as a whole, so the earlier valid push is lost too and the count below
    // is 1 again.
    EXPECT_EQ(block_on(c.commit()).error().to_string(),
              "DB logic err: write context poisoned by a failed operation, drop it");
  }
  test_support::wait_contexts_done(db);
  // Reads that fail leave the context usable.
  test_support::WriteBoxCtx w(db);
  auto box = block_on(w.ctx().get_box(id)).value();
  auto list = block_on(List::open(w.ctx(), box)).value();
  auto g = block_on(list.lock(w.ctx())).value();
  EXPECT_EQ(g.info().elem_count, 1u);
  // One element from index 1 is past a list of one. The error returns without going through
  // finish, the step that poisons after a failed change.
  EXPECT_FALSE(block_on(List::read(g, w.ctx(), 1, 1)));
  EXPECT_FALSE(w.ctx().ctx().poisoned());
}

}  // namespace
}  // namespace orbdb
