/*
 * Checks the pair encoding on its own, then follows pairs through boxes: pushed into the fixed
 * bytes list, re-encoded to other widths and read back. The widths go to push, set_widths and
 * read_all as arguments, so the test itself keeps them in step with the meta record. Bytes are
 * also read raw from the box, which shows the stored form and not just the decoded values.
 */
#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"

#include <gtest/gtest.h>

#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using orblib::block_on;
using CL = DBCompactIntClusterList;
using Bytes = std::vector<uint8_t>;

using test_support::mem_db;

TEST(ClusterPairTest, BigEndianInTheirWidths) {
  // 300 is 0x012C, so with widths {1, 2} it becomes 01 2C; with {1, 1} the pair is refused rather
  // than cut down to 2C.
  EXPECT_EQ(CL::encode_pair({5, 300}, {1, 2}).value(), (Bytes{0x05, 0x01, 0x2C}));
  EXPECT_EQ(CL::encode_pair({0xFFFFFFFF, 0}, {4, 1}).value(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0}));
  EXPECT_EQ(CL::encode_pair({5, 300}, {1, 1}).error(),
            DBErr::compact_int_err(orblib::CompactIntErr::Kind::WriteOverflow));
  EXPECT_EQ(CL::decode_pair(Bytes{0x05, 0x01, 0x2C}, {1, 2}).value(), (ClusterPair{5, 300}));
  EXPECT_EQ(CL::decode_pair(Bytes{0x05, 0x01}, {1, 2}).error(),
            DBErr::compact_int_err(orblib::CompactIntErr::Kind::DeserializeBufLen));
  // Element size 0 means not yet set, so only the widths themselves are checked; a set size must
  // equal their sum, here 2 + 2 = 4 against 3.
  EXPECT_TRUE(CL::check_widths(0, {2, 2}));
  EXPECT_EQ(CL::check_widths(3, {2, 2}).error().to_string(),
            "DB data err: wrong compact int element size: 4, size in info: 3");
  EXPECT_EQ(CL::check_widths(0, {5, 1}).error().kind(), DBErr::Kind::DBDataErr);
}

class ClusterListTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

TEST_F(ClusterListTest, PushWidthChangeAndRead) {
  auto db = mem_db();
  test_support::WriteBoxCtx t(db);
  auto& ctx = t.ctx();
  auto box = t.create_box(0);
  auto list = block_on(CL::create(ctx, box, {1, 4})).value();
  EXPECT_EQ(block_on(db_box::data_type(box, ctx)), DBBoxDataType::ClusterList);
  auto g = block_on(list.lock(ctx)).value();
  // Elements start at 22, after the 20-byte list record and the 2-byte widths record.
  auto stored = [&] {
    Bytes b(static_cast<size_t>(block_on(db_box::len(box, ctx)) - 22));
    EXPECT_TRUE(block_on(ctx.read_box(box, 22, b)));
    return b;
  };
  // A single element keeps only its significant bytes.
  const std::vector<ClusterPair> seven{{7, 0}};
  ASSERT_TRUE(block_on(CL::push(g, ctx, seven, {1, 4})));
  EXPECT_EQ(stored(), (Bytes{0x07}));
  EXPECT_EQ(block_on(CL::read_all(g, ctx, {1, 4})).value(), seven);
  // Widths that disagree with the element size write nothing.
  EXPECT_EQ(block_on(CL::push(g, ctx, seven, {2, 2})).error().to_string(),
            "DB data err: wrong compact int element size: 4, size in info: 5");

  auto box2 = t.create_box(0);
  auto list2 = block_on(CL::create(ctx, box2, {1, 1})).value();
  auto g2 = block_on(list2.lock(ctx)).value();
  const std::vector<ClusterPair> two{{1, 2}, {3, 4}};
  ASSERT_TRUE(block_on(CL::push(g2, ctx, two, {1, 1})));
  const std::vector<ClusterPair> wide{{5, 300}};
  // 300 does not fit one byte. The error comes from the encoding, before the list's own push runs;
  // a failure inside that push would poison the context.
  EXPECT_EQ(block_on(CL::push(g2, ctx, wide, {1, 1})).error().kind(), DBErr::Kind::CompactIntErr);
  EXPECT_EQ(g2.info().elem_count, 2u) << "the failed push keeps the count";
  EXPECT_FALSE(ctx.ctx().poisoned()) << "nothing was written";
  // Unchanged widths change nothing; a narrowing that does not fit changes nothing either.
  ASSERT_TRUE(block_on(CL::set_widths(g2, ctx, {1, 1}, {1, 1})));
  EXPECT_EQ(g2.flags, 1) << "only the push's change bit";
  ASSERT_TRUE(block_on(CL::set_widths(g2, ctx, {1, 2}, {1, 1})));
  EXPECT_EQ(g2.info().elem_size, 3u);
  Bytes raw(6);
  ASSERT_TRUE(block_on(ctx.read_box(box2, 22, raw)));
  EXPECT_EQ(raw, (Bytes{0x01, 0x00, 0x02, 0x03, 0x00, 0x04}));
  ASSERT_TRUE(block_on(CL::push(g2, ctx, wide, {1, 2})));
  EXPECT_EQ(block_on(CL::set_widths(g2, ctx, {1, 1}, {1, 2})).error().kind(),
            DBErr::Kind::CompactIntErr);
  // set_widths changed the element size and the bytes but not the meta record, so the caller
  // stores {1, 2} and flags it; without the flag, save would leave {1, 1} in the box.
  g2.meta() = {1, 2};
  g2.set_meta_changed();
  ASSERT_TRUE(block_on(CL::List::save(g2, ctx)));
  EXPECT_EQ(block_on(CL::read_all(g2, ctx, {1, 2})).value(),
            (std::vector<ClusterPair>{{1, 2}, {3, 4}, {5, 300}}));
  // A width of 5 in a stored meta record is refused when read.
  EXPECT_EQ(block_on(CL::read_all(g2, ctx, {5, 0})).error().kind(), DBErr::Kind::DBDataErr);
}

}  // namespace
}  // namespace orbdb
