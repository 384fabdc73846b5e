#include "orbdb/db_common/db_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb::db_common {
namespace {

using db_fixed_bytes_list::MInfo;
using orblib::block_on;
using test_support::pattern;
using test_support::TempDir;

template <class H>
class DBCommonTest : public ::testing::Test {
 protected:
  TempDir dir_;
  DBRef db_ = test_support::create_db(dir_.file("db"));
};

using Contexts = ::testing::Types<test_support::WriteBoxCtx, test_support::PlainBoxCtx>;
TYPED_TEST_SUITE(DBCommonTest, Contexts);

TYPED_TEST(DBCommonTest, MetaRecordRoundTripsAndAShortBoxFailsToDecode) {
  TypeParam h(this->db_);
  const MInfo info{16, 3, 32, 52};
  BoxRef box = h.create_box(52);
  ASSERT_TRUE(block_on(write_meta(h.ctx(), box, info)));
  EXPECT_EQ(block_on(read_box_record<MInfo>(h.ctx(), box)).value(), info);

  // The storage behind a short box is longer than the box; its length still decides.
  BoxRef small = h.create_box(10);
  auto r = block_on(read_box_record<MInfo>(h.ctx(), small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::CSSerializeErr);
  EXPECT_EQ(r.error().to_string(),
            "DB const size serialize err: Unexpected end when deserialize "
            "orbdb::db_collections::db_fixed_bytes_list::MInfo from data.");
}

// 12 MiB runs move in pieces of at most 5 MiB; an overlapping move towards the end must
// copy its tail first and one towards the start its head first, or pieces read bytes that
// an earlier piece already overwrote.
TYPED_TEST(DBCommonTest, MovesMatchMemmoveAcrossPiecesInBothDirections) {
  constexpr uint64_t MiB = 1 << 20;
  struct Move {
    const char* why;
    uint64_t from, to, len;
  };
  const Move moves[] = {
      {"towards the end over itself", 0, 3 * MiB + 5, 12 * MiB - 5},
      {"towards the start over itself", 3 * MiB, MiB - 3, 12 * MiB},
      {"a short shift of a run longer than the buffer", 10, 20, 6 * MiB},
      {"apart, no overlap", 0, 8 * MiB, 7 * MiB},
      {"shorter than the buffer", 100, 50, 1000},
  };
  TypeParam h(this->db_);
  std::vector<uint8_t> model = pattern(3, 15 * MiB);
  BoxRef box = h.create_box(model.size());
  ASSERT_TRUE(block_on(db_box::write(box, h.ctx(), 0, model)));
  for (const Move& m : moves) {
    ASSERT_TRUE(block_on(move_data(h.ctx(), box, m.from, m.to, m.len))) << m.why;
    std::memmove(model.data() + m.to, model.data() + m.from, m.len);
    std::vector<uint8_t> back(model.size());
    ASSERT_TRUE(block_on(db_box::read(box, h.ctx(), 0, back))) << m.why;
    ASSERT_TRUE(back == model) << m.why;
  }
  EXPECT_EQ(block_on(move_data(h.ctx(), box, 1, 0, ~uint64_t{0})).error().kind(),
            DBErr::Kind::InvalidRange);
  if constexpr (std::is_same_v<TypeParam, test_support::WriteBoxCtx>) {
    const BoxId id = box->id();
    ASSERT_TRUE(h.commit());
    EXPECT_TRUE(test_support::read_box(this->db_, id).value() == model);
  }
}

// Box failures reach the caller as the Err variant carrying the box operation's text.
TEST(DBCommonErrorsTest, BoxFailuresBecomeErrWithTheGeneralError) {
  TempDir dir;
  DBRef db = test_support::create_db(dir.file("db"));
  BoxId id;
  {
    test_support::WriteBoxCtx a(db);
    BoxRef box = a.create_box(20);
    id = box->id();
    ASSERT_TRUE(a.commit());
  }
  auto holder = block_on(db->new_write_ctx());
  {
    auto v = block_on(holder.lock());
    BoxRef box = block_on(v.get_box(id)).value();
    ASSERT_TRUE(block_on(v.write_box(box, 0, std::vector<uint8_t>{1})));
  }
  {
    test_support::WriteBoxCtx b(db);
    BoxRef box = block_on(b.ctx().get_box(id)).value();
    auto w = block_on(write_const_record(b.ctx(), box, MInfo{}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), DBErr::Kind::Err);
    EXPECT_EQ(w.error().to_string(),
              "Err: Try access on occupied resource: Conflict write on box data");
  }
  ASSERT_TRUE(block_on(holder.commit()));
  {
    test_support::WriteBoxCtx c(db);
    BoxRef box = block_on(c.ctx().get_box(id)).value();
    ASSERT_TRUE(block_on(c.ctx().remove_box(id)));
    ASSERT_TRUE(block_on(c.ctx().apply()));
    auto r = block_on(read_box_record<MInfo>(c.ctx(), box));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Err: err msg: Cannot access on removed db box meta");
  }
}

}  // namespace
}  // namespace orbdb::db_common
