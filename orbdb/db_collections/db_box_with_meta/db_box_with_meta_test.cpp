/*
 * Runs one scenario on a box with a 16-byte record ahead of its data, once per context type. The
 * steps share one box and build on each other's lengths, so their order matters. Raw length is
 * compared with data length throughout.
 */
#include "orbdb/db_collections/db_box_with_meta/db_box_with_meta.h"

#include <gtest/gtest.h>

#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

struct Rec16 {
  uint64_t a = 0;
  uint64_t b = 0;
  ORB_CONST_SIZE_FIELDS(a, b)
  friend bool operator==(const Rec16&, const Rec16&) = default;
};

}  // namespace
}  // namespace orbdb

namespace orblib {
// Sets the name that debug_fmt prints inside PhantomData, which the last expectation looks for.
ORB_PRIMITIVE_TYPE_NAME(orbdb::Rec16, "test::Rec16");
}  // namespace orblib

namespace orbdb {
namespace {

using orblib::block_on;

using test_support::mem_db;

template <class Ctx>
class BoxWithMetaTest : public ::testing::Test {};
using Contexts = ::testing::Types<test_support::WriteBoxCtx, test_support::PlainBoxCtx>;
TYPED_TEST_SUITE(BoxWithMetaTest, Contexts);

TYPED_TEST(BoxWithMetaTest, MetaThenDataAfterIt) {
  auto db = mem_db();
  TypeParam t(db);
  auto& ctx = t.ctx();
  DBBoxWithMeta<Rec16> b(t.create_box(0));
  auto len = [&] { return block_on(db_box::len(b.box(), ctx)); };
  ASSERT_TRUE(block_on(b.write_meta(ctx, Rec16{7, 9})));
  EXPECT_EQ(len(), 16u) << "a fresh box becomes exactly the record";
  EXPECT_EQ(block_on(b.read_meta(ctx)).value(), (Rec16{7, 9}));
  EXPECT_EQ(block_on(b.data_len(ctx)), 0u);
  ASSERT_TRUE(block_on(b.reserve(ctx, 0)));
  EXPECT_EQ(len(), 16u);
  // The data part is 0 bytes here, so the box grows to 16 + 10 = 26.
  ASSERT_TRUE(block_on(b.reserve(ctx, 10)));
  EXPECT_EQ(len(), 26u);
  ASSERT_TRUE(block_on(b.reserve(ctx, 4)));
  EXPECT_EQ(len(), 26u) << "reserve never shrinks";
  ASSERT_TRUE(block_on(b.set_len(ctx, 2)));
  const std::vector<uint8_t> three{1, 2, 3};
  // The data part is 2 bytes long, and the write ends at 5 + 3 = 8, so the box first grows to 24.
  ASSERT_TRUE(block_on(b.write(ctx, 5, three)));
  EXPECT_EQ(block_on(b.data_len(ctx)), 8u) << "grown to cover the write";
  std::vector<uint8_t> back(3);
  ASSERT_TRUE(block_on(b.read(ctx, 5, back)));
  EXPECT_EQ(back, three);
  ASSERT_TRUE(block_on(b.set_len(ctx, 20)));
  ASSERT_TRUE(block_on(b.write(ctx, 5, three)));
  EXPECT_EQ(block_on(b.data_len(ctx)), 20u) << "a write inside the data part keeps its length";
  ASSERT_TRUE(block_on(b.write_meta(ctx, Rec16{1, 2})));
  EXPECT_EQ(len(), 36u) << "rewriting the record keeps the length";
  ASSERT_TRUE(block_on(b.set_len(ctx, 0)));
  EXPECT_EQ(len(), 16u);
  EXPECT_EQ(block_on(b.read_meta(ctx)).value(), (Rec16{1, 2}));
  // Past the end: the context's own range error, and a short box's record fails to read.
  std::vector<uint8_t> one(1);
  // The box is 16 bytes long, so data position 0 maps to byte 16, already past the end.
  EXPECT_EQ(block_on(b.read(ctx, 0, one)).error().kind(), DBErr::Kind::InvalidRange);
  DBBoxWithMeta<Rec16> empty(t.create_box(0));
  // The box has length 0, so the read itself fails before any bytes reach the deserializer, hence
  // Err and not CSSerializeErr.
  EXPECT_EQ(block_on(empty.read_meta(ctx)).error().kind(), DBErr::Kind::Err);
  EXPECT_EQ(orblib::to_debug(empty).find("DBBoxWithMeta { b: DBBox("), 0u);
  EXPECT_NE(orblib::to_debug(empty).find("_p: PhantomData<test::Rec16> }"), std::string::npos);
}

}  // namespace
}  // namespace orbdb
