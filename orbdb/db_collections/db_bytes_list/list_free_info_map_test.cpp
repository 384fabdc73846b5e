#include "orbdb/db_collections/db_bytes_list/list_free_info_map.h"

#include <gtest/gtest.h>

#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/task/task.h"

namespace orbdb {
namespace {

using orblib::block_on;
using FreeInfoEd = list_free_info_map::Editor;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
namespace fm = list_free_info_map;

class FreeInfoMapTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

struct FreeInfoFixture {
  DBRef db = test_support::create_on(std::make_unique<test_support::MemStorage>(
                                         std::make_shared<std::vector<uint8_t>>()))
                 .value();
  test_support::WriteBoxCtx w{db};
  DBBTreeMapRaw<PairShape> map =
      block_on(DBConstSizeBTreeMap<PairShape>::create(w.ctx(), w.create_box(0), 4096, true))
          .value();
  FreeInfoEd ed = block_on(FreeInfoEd::open_locked(w.ctx(), map)).value();
  // (free, block) entries through update, as the bytes list records them.
  explicit FreeInfoFixture(const Pairs& free_block) {
    for (auto [f, b] : free_block) EXPECT_TRUE(block_on(fm::update(ed, w.ctx(), b, 0, f)));
  }
  std::vector<std::pair<uint64_t, uint64_t>> all() {
    Pairs out;
    EXPECT_TRUE(block_on(ed.seek_ge_key(w.ctx(), 0)));
    while (auto c = ed.current().value()) {
      out.push_back(*c);
      if (!block_on(ed.next(w.ctx())).value()) break;
    }
    return out;
  }
};

const Pairs kFour = {{5, 7}, {10, 3}, {10, 9}, {40, 2}};

TEST_F(FreeInfoMapTest, FindBlockTakesTheSmallestAmountThatFitsAndTopBlocksTheLargest) {
  FreeInfoFixture f(kFour);
  auto& v = f.w.ctx();
  const std::pair<uint64_t, std::optional<uint64_t>> finds[] = {
      {10, 3}, {11, 2}, {1, 7}, {41, std::nullopt}, {40, 2}};
  for (auto [needed, want] : finds) {
    EXPECT_EQ(block_on(fm::find_block(f.ed, v, needed)).value(), want) << needed;
  }
  EXPECT_EQ(block_on(fm::top_blocks(f.ed, v)).value(), (Pairs{{2, 40}, {9, 10}, {3, 10}, {7, 5}}));

  FreeInfoFixture empty({});
  EXPECT_EQ(block_on(fm::find_block(empty.ed, empty.w.ctx(), 1)).value(), std::nullopt);
  EXPECT_TRUE(block_on(fm::top_blocks(empty.ed, empty.w.ctx())).value().empty());

  Pairs twenty;
  for (uint64_t b = 0; b < 20; ++b) twenty.push_back({100 + (b * 7) % 20, b});
  FreeInfoFixture big(twenty);
  auto top = block_on(fm::top_blocks(big.ed, big.w.ctx())).value();
  ASSERT_EQ(top.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(top[i].second, 119 - i);
}

TEST_F(FreeInfoMapTest, UpdateInsertsMovesAndRemovesOneBlocksEntry) {
  struct Case {
    const char* why;
    uint64_t blk, old, now;
    Pairs after;  // (free, block)
  };
  const Case cases[] = {
      {"insert", 4, 0, 20, {{5, 7}, {10, 3}, {10, 9}, {20, 4}, {40, 2}}},
      {"remove", 9, 10, 0, {{5, 7}, {10, 3}, {40, 2}}},
      {"move", 7, 5, 50, {{10, 3}, {10, 9}, {40, 2}, {50, 7}}},
      {"nothing", 7, 0, 0, kFour},
  };
  for (const auto& c : cases) {
    FreeInfoFixture f(kFour);
    // The cursor away from the block's entry: the update searches for it.
    ASSERT_TRUE(block_on(f.ed.seek_ge_key(f.w.ctx(), c.blk == 2 ? 0 : 40)));
    ASSERT_TRUE(block_on(fm::update(f.ed, f.w.ctx(), c.blk, c.old, c.now))) << c.why;
    EXPECT_EQ(f.all(), c.after) << c.why;
  }
  // A wrong old amount away from the cursor is refused and inserts nothing; at the cursor
  // the block's entry goes whatever its key.
  FreeInfoFixture f(kFour);
  auto& v = f.w.ctx();
  ASSERT_TRUE(block_on(f.ed.seek_ge_key(v, 40)));
  auto r = block_on(fm::update(f.ed, v, 3, 11, 30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr);
  EXPECT_NE(r.error().to_string().find(fm::kNotMatch), std::string::npos);
  EXPECT_EQ(f.all(), kFour);
  ASSERT_EQ(block_on(fm::find_block(f.ed, v, 10)).value(), 3u);
  ASSERT_TRUE(block_on(fm::update(f.ed, v, 3, 99, 0)));
  EXPECT_EQ(f.all(), (Pairs{{5, 7}, {10, 9}, {40, 2}}));
  ASSERT_TRUE(block_on(f.ed.finish(v)));
}

}  // namespace
}  // namespace orbdb
