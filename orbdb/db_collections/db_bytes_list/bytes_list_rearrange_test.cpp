#include "orbdb/db_collections/db_bytes_list/bytes_list_rearrange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "orbdb/db_collections/db_bytes_list/list_free_info_map.h"
#include "orbdb/db_storage/file_storage.h"
#include "orbdb/test_support/bytes_list_fixture.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/test_support/child_process.h"
#include "orblib/test_support/eventually.h"

namespace orbdb {
namespace {

using orblib::block_on;
using Bytes = std::vector<uint8_t>;
using Editor = BytesListCoreEditor;
using Fixture = test_support::BytesListFixture;
using Stats = BytesListRearrangeStats;
using test_support::pattern;
namespace blr = bytes_list_rearrange;
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

class BytesListRearrangeTest : public ::testing::Test {
 protected:
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

uint64_t used(Fixture& f) {
  return block_on(f.ed->used_slots(f.v())).value();
}

bool in_use(Fixture& f, uint64_t slot) {
  return block_on(f.ed->data.status(f.v(), slot)).value().first;
}

// The blocks the free-information map records, (id, amount), roomiest first.
std::vector<std::pair<uint64_t, uint64_t>> recorded(Fixture& f) {
  return block_on(list_free_info_map::top_blocks(f.ed->fmap, f.v())).value();
}

// Every value the model holds, and none where it holds none.
void expect_values(Fixture& f, const std::map<uint64_t, Bytes>& model, const std::string& where) {
  const uint64_t end = model.empty() ? 2 : model.rbegin()->first + 2;
  for (uint64_t i = 0; i < end; ++i) {
    const auto it = model.find(i);
    EXPECT_EQ(f.get(i), it == model.end() ? std::nullopt : std::optional(it->second))
        << where << ": row " << i;
  }
}

// The list of box `id`, as a new context sees it, holds exactly the model's values; `also`
// looks at its editor afterwards.
void expect_list(const DBRef& db, BoxId id, const std::map<uint64_t, Bytes>& m,
                 const std::function<void(Editor&, DBContextWriteView&)>& also = {}) {
  test_support::WriteBoxCtx w(db);
  auto list = block_on(BytesListLoose::load(w.ctx(), block_on(w.ctx().get_box(id)).value()));
  ASSERT_TRUE(list);
  Editor ed = block_on(Editor::open(*list, w.ctx())).value();
  const uint64_t end = m.empty() ? 2 : m.rbegin()->first + 2;
  for (uint64_t i = 0; i < end; ++i) {
    auto g = block_on(ed.get(w.ctx(), i)).value();
    ASSERT_EQ(g.has_value(), m.contains(i)) << i;
    if (g) {
      ASSERT_TRUE(std::ranges::equal(*g, m.at(i))) << i;
    }
  }
  if (also) also(ed, w.ctx());
}

// The database stored in `bytes`, opened again: nothing of the old one stays in memory.
DBRef reopen(DBRef& db, const std::shared_ptr<std::vector<uint8_t>>& bytes) {
  test_support::wait_contexts_done(db);
  db.reset();
  collection_rw_lock::reset_for_tests();
  return test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
}

// Pushes n values of `len` bytes and saves. Values of 1200 bytes get a one-piece block each
// (845 bytes of room are left, too little for another), the k-th at slot k; values of 600
// bytes share one-piece blocks three at a time.
std::map<uint64_t, Bytes> push_all(Fixture& f, size_t n, size_t len) {
  std::map<uint64_t, Bytes> m;
  for (size_t i = 0; i < n; ++i) {
    Bytes b = pattern(static_cast<uint8_t>(i + 1), len);
    m[f.push(b)] = std::move(b);
  }
  EXPECT_TRUE(block_on(f.ed->save(f.v())));
  return m;
}

void remove_rows(Fixture& f, std::map<uint64_t, Bytes>& m, std::initializer_list<uint64_t> rows) {
  for (const uint64_t r : rows) {
    ASSERT_TRUE(block_on(f.ed->remove(f.v(), r)).value()) << r;
    m.erase(r);
  }
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
}

// ---- choosing a block ----------------------------------------------------------------

// piece_size 2048: T = raw(2048 x max(free ratio, 0.3)), W' = raw(2048). The amounts are
// recorded for blocks 10, 11, ... in order.
TEST_F(BytesListRearrangeTest, SelectTakesTheRoomiestWhenTheRoomyOnesHoldAPiece) {
  struct Case {
    const char* why;
    std::vector<uint64_t> amounts;
    std::optional<uint64_t> block;
    float free_ratio = 0.1f;
    uint64_t cmp_sum = 1000;  // raw_sum 1000
  };
  const Case cases[] = {
      {"900 + 700 < 2048", {900, 700}, std::nullopt},
      {"1500 + 700 >= 2048; 500 is below T 614", {1500, 700, 500}, 10},
      {"5000 alone reaches W'; 600 is below T", {5000, 600}, 10},
      {"600 is below T", {600, 590}, std::nullopt},
      {"one recorded block", {5000}, std::nullopt},
      {"ties go to the larger id", {1500, 1500}, 11},
      {"T is 0.3 of a piece at least; a tie", {1000, 1000, 1000}, 12},
      {"a free ratio of 0.5 makes T 1024", {1000, 1000, 1000}, std::nullopt, 0.5f},
      // Stored bytes hold twice their size raw: T 1228, W' 4096.
      {"raw scaled", {2000, 1300, 1000}, std::nullopt, 0.1f, 500},
      {"raw scaled, enough", {2000, 1300, 1300}, 10, 0.1f, 500},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ed->data.info().ext.free_ratio = c.free_ratio;
    f.ed->cmp_sum = c.cmp_sum;
    f.ed->raw_sum = 1000;
    for (size_t k = 0; k < c.amounts.size(); ++k) {
      ASSERT_TRUE(block_on(list_free_info_map::update(f.ed->fmap, f.v(), 10 + k, 0, c.amounts[k])));
    }
    auto got = block_on(f.ed->rearrange_select(f.v())).value();
    ASSERT_EQ(got.has_value(), c.block.has_value()) << c.why;
    if (got) {
      EXPECT_EQ(got->first, *c.block) << c.why;
      EXPECT_EQ(got->second, c.amounts[*c.block - 10]) << c.why;
    }
  }
}

// ---- emptying roomy blocks -----------------------------------------------------------

// Five blocks of three 600-byte values; two of three rows removed from blocks 0..2, leaving
// them roomy. Each pass empties the roomiest into a block with room, frees its slot and
// takes it out of the map; the rows follow their values.
TEST_F(BytesListRearrangeTest, EmptyingMovesTheRoomiestBlocksValuesIntoOthers) {
  Fixture f;
  std::map<uint64_t, Bytes> m = push_all(f, 15, 600);
  ASSERT_EQ(f.ed->data.count(), 5u);
  for (uint64_t b = 0; b < 3; ++b) ASSERT_EQ(f.row(3 * b).blk, b);
  remove_rows(f, m, {1, 2, 4, 5, 7, 8});
  const auto before = recorded(f);
  ASSERT_EQ(before.front().first, 2u) << "three equally roomy blocks: the largest id first";
  auto one = block_on(f.ed->rearrange_by_free(f.v(), 1, std::nullopt)).value();
  EXPECT_EQ(one.emptied, 1u);
  EXPECT_EQ(one.moved_values, 1u);
  EXPECT_EQ(one.moved_bytes, 600u);
  EXPECT_FALSE(in_use(f, 2)) << "the emptied block's piece is free";
  EXPECT_NE(f.row(6).blk, 2u) << "its row follows the value";
  for (const auto& [id, amount] : recorded(f)) EXPECT_NE(id, 2u) << "out of the map";
  EXPECT_EQ(used(f), 4u);
  expect_values(f, m, "after one block");
  auto rest = block_on(f.ed->rearrange_by_free(f.v(), kAll, std::nullopt)).value();
  EXPECT_GE(rest.emptied, 1u);
  EXPECT_LE(used(f), 3u) << "the three survivors of blocks 0..2 fit one block";
  EXPECT_FALSE(block_on(f.ed->rearrange_select(f.v())).value()) << "nothing left worth it";
  expect_values(f, m, "at the end");
  EXPECT_FALSE(f.v().ctx().poisoned());
}

// Three blocks of one 1200-byte value each have 845 bytes of room: worth emptying together,
// but the value fits none of them, so it goes into a new block, which takes the freed slot.
TEST_F(BytesListRearrangeTest, APassThatFreesNoSlotEndsTheEmptying) {
  Fixture f;
  auto m = push_all(f, 3, 1200);
  ASSERT_EQ(f.ed->data.count(), 3u);
  auto st = block_on(f.ed->rearrange_by_free(f.v(), kAll, std::nullopt)).value();
  EXPECT_EQ(st.emptied, 1u) << "stopped after the pass that freed nothing";
  EXPECT_EQ(used(f), 3u);
  EXPECT_EQ(f.row(2).blk, 2u) << "the new block took slot 2 again";
  expect_values(f, m, "");
}

// A row the chosen block lists must be one of its own block rows: an inline value or a row
// of another block there is damage, and emptying stops before it moves anything over it.
TEST_F(BytesListRearrangeTest, EmptyingRefusesRowsThatAreNotTheBlocks) {
  for (const bool inline_row : {true, false}) {
    Fixture f;
    push_all(f, 3, 1200);
    // Block 2 is the one chosen; its row 2 is changed behind the editor's back.
    if (inline_row) {
      const auto elem = bytes_list::inline_elem(pattern(9, 5));
      ASSERT_TRUE(block_on(f.ed->index.set(f.v(), 2, elem, bytes_list::kInlineTag + 5)).value());
    } else {
      ASSERT_TRUE(block_on(ListIndex::set_row(f.ed->index, f.v(), 2, BytesListRow{1, 0, 1200})));
    }
    auto r = block_on(f.ed->rearrange_by_free(f.v(), kAll, std::nullopt));
    ASSERT_FALSE(r) << inline_row;
    EXPECT_EQ(r.error().to_string(),
              "DB data err: BytesList rearrange blk idxs row info not match");
    EXPECT_TRUE(f.v().ctx().poisoned());
  }
}

// ---- relocating tail blocks ----------------------------------------------------------

// Blocks at slots 0..3; block 1 dissolved. The block in the last slot moves to slot 1, its
// row follows, the map records it under 1 and the data list ends a slot earlier.
TEST_F(BytesListRearrangeTest, RelocationMovesTheLastBlockToTheLowestFreeSlot) {
  Fixture f;
  auto m = push_all(f, 4, 1200);
  ASSERT_EQ(f.row(3).blk, 3u);
  remove_rows(f, m, {1});
  ASSERT_FALSE(in_use(f, 1));
  ASSERT_EQ(f.ed->data.count(), 4u);
  auto st = block_on(f.ed->relocate_tail(f.v(), kAll, std::nullopt)).value();
  EXPECT_EQ(st.relocated, 1u);
  EXPECT_EQ(st.moved_bytes, 2048u);
  EXPECT_EQ(f.row(3).blk, 1u);
  EXPECT_EQ(f.ed->data.count(), 3u);
  std::set<uint64_t> ids;
  for (const auto& [id, amount] : recorded(f)) ids.insert(id);
  EXPECT_EQ(ids, (std::set<uint64_t>{0, 1, 2}));
  expect_values(f, m, "");
  // Stored: the count and the box end with the last slot in use.
  EXPECT_EQ(block_on(f.ed->data.box().data_len(f.v())), 3u * 2049u);
}

// A two-piece block whose first piece is in slot 4 and second in slot 3, with slots 1 and 2
// free: 3 slots are in use, so the second piece sits exactly at the used count. It must move
// too, or the list keeps a fourth slot.
TEST_F(BytesListRearrangeTest, RelocationMovesALaterPieceAtTheUsedCount) {
  Fixture f;
  std::map<uint64_t, Bytes> m = push_all(f, 4, 1200);  // slots 0..3
  const Bytes big = pattern(50, 3000);
  m[f.push(big)] = big;  // row 4: a new block at slot 4, current and not yet written
  ASSERT_EQ(f.ed->blk.piece_ids, std::vector<uint64_t>{4});
  // Block 3 goes while block 4 waits aside, so that block 4's second piece takes slot 3.
  BytesListBlk aside = std::move(f.ed->blk);
  f.ed->blk.clear();
  ASSERT_TRUE(block_on(f.ed->remove(f.v(), 3)).value());
  ASSERT_TRUE(block_on(f.ed->flush_blk(f.v())));
  m.erase(3);
  f.ed->blk = std::move(aside);
  ASSERT_TRUE(block_on(f.ed->flush_blk(f.v())));
  ASSERT_EQ(f.ed->blk.piece_ids, (std::vector<uint64_t>{4, 3}));
  remove_rows(f, m, {1, 2});
  ASSERT_EQ(f.ed->data.count(), 5u);
  ASSERT_EQ(used(f), 3u);
  auto st = block_on(f.ed->relocate_tail(f.v(), kAll, std::nullopt)).value();
  EXPECT_EQ(st.relocated, 1u);
  EXPECT_EQ(f.ed->blk.piece_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(f.row(4).blk, 1u);
  EXPECT_EQ(f.ed->data.count(), 3u);
  expect_values(f, m, "");
}

// A tail block stored with a large hole (its write-back, under a lower ratio estimate, left
// the hole open); relocated under the stored ratio, its write-back closes the hole, which
// requires every row to name the block already: the rows are pointed at it first.
TEST_F(BytesListRearrangeTest, RelocationOfABlockWhoseWriteBackClosesItsHoles) {
  Fixture f;
  auto m = push_all(f, 3, 2000);  // full blocks at slots 0..2, none recorded
  for (const size_t len : {100, 1100, 100}) {
    const Bytes b = pattern(static_cast<uint8_t>(len / 10 + m.size()), len);
    m[f.push(b)] = b;  // rows 3, 4, 5 in block 3
  }
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  ASSERT_EQ(f.row(5), (BytesListRow{3, 1200, 100}));
  remove_rows(f, m, {1});
  f.ed->cmp_sum = f.ed->raw_sum / 2;
  remove_rows(f, m, {4});
  ASSERT_TRUE(block_on(f.ed->switch_blk(f.v(), 3)));
  ASSERT_EQ(f.ed->blk.free_segs.size(), 1u) << "stored with its hole";
  f.ed.reset();
  f.ed.emplace(block_on(Editor::open(*f.list, f.v())).value());
  auto st = block_on(f.ed->relocate_tail(f.v(), kAll, std::nullopt));
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->relocated, 1u);
  EXPECT_TRUE(f.ed->blk.free_segs.empty()) << "closed at the write-back";
  EXPECT_EQ(f.row(3), (BytesListRow{1, 0, 100}));
  EXPECT_EQ(f.row(5), (BytesListRow{1, 100, 100}));
  EXPECT_EQ(f.ed->data.count(), 3u);
  expect_values(f, m, "");
}

// With the free count overstated (a damaged index record), the walk reaches a block below
// which no slot is free: the slot handed out is past it, given back, and the walk ends.
TEST_F(BytesListRearrangeTest, RelocationGivesBackASlotThatIsNotBelow) {
  Fixture f;
  auto m = push_all(f, 4, 1200);
  remove_rows(f, m, {1});
  ASSERT_TRUE(f.ed->data.index.has_value());
  f.ed->data.index->data_info.len += 2;
  auto st = block_on(f.ed->relocate_tail(f.v(), kAll, std::nullopt)).value();
  EXPECT_EQ(st.relocated, 1u) << "block 3 to slot 1; block 2 has no free slot below";
  EXPECT_EQ(f.row(3).blk, 1u);
  EXPECT_EQ(f.row(2).blk, 2u);
  EXPECT_EQ(f.ed->data.count(), 3u) << "the slot handed out is not kept";
  expect_values(f, m, "");
}

// A block that lists a row whose slot holds an inline value or another block's row: the
// relocation moves the block and its own rows and leaves that slot as it is.
TEST_F(BytesListRearrangeTest, RelocationLeavesRowsThatAreNotTheBlocks) {
  for (const bool inline_row : {true, false}) {
    Fixture f;
    std::map<uint64_t, Bytes> m = push_all(f, 3, 1200);
    // Rows 3 and 4 share block 3: 900 bytes fit none of the others.
    for (uint8_t i = 3; i < 5; ++i) {
      Bytes b = pattern(i, 900);
      m[f.push(b)] = std::move(b);
    }
    ASSERT_TRUE(block_on(f.ed->save(f.v())));
    ASSERT_EQ(f.row(3).blk, 3u);
    ASSERT_EQ(f.row(4).blk, 3u);
    remove_rows(f, m, {1});
    Bytes stale;
    if (inline_row) {
      stale = Bytes(bytes_list::kRowSize, 0);
      stale[0] = 7;
      ASSERT_TRUE(block_on(f.ed->index.set(f.v(), 4, stale, bytes_list::kInlineTag + 1)).value());
    } else {
      const auto other = BytesListRow{0, 0, 1200}.to_bytes();
      stale.assign(other.begin(), other.end());
      ASSERT_TRUE(block_on(f.ed->index.set(f.v(), 4, stale, bytes_list::kRowTag)).value());
    }
    auto st = block_on(f.ed->relocate_tail(f.v(), kAll, std::nullopt));
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(st->relocated, 1u);
    EXPECT_EQ(f.row(3).blk, 1u);
    EXPECT_EQ(f.slot(4).first, stale) << inline_row;
  }
}

// ---- runs ----------------------------------------------------------------------------

// Seven roomy blocks among ten after removes: a run given no time still completes one block
// of each kind (the deadline is looked at between blocks); a long run leaves nothing to do.
TEST_F(BytesListRearrangeTest, ARunStopsBetweenBlocksAtItsDeadline) {
  Fixture f;
  std::map<uint64_t, Bytes> m = push_all(f, 30, 600);
  ASSERT_EQ(f.ed->data.count(), 10u);
  std::initializer_list<uint64_t> gone = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20};
  remove_rows(f, m, gone);
  f.ed.reset();
  auto quick = block_on(blr::rearrange_task(*f.list, f.v(), std::chrono::milliseconds(0))).value();
  EXPECT_EQ(quick.emptied, 1u);
  EXPECT_LE(quick.relocated, 1u);
  EXPECT_EQ(quick.count_before, 10u);
  auto full = block_on(blr::rearrange_task(*f.list, f.v(), std::chrono::hours(1))).value();
  EXPECT_GT(full.emptied, 1u);
  EXPECT_LT(full.count_after, full.count_before);
  EXPECT_EQ(full.free_after, 0u) << "every free slot below the tail was filled";
  f.ed.emplace(block_on(Editor::open(*f.list, f.v())).value());
  expect_values(f, m, "");
  EXPECT_FALSE(block_on(f.ed->rearrange_select(f.v())).value());
}

// ---- the foreground form -------------------------------------------------------------

// Removes, then rearrange: one block emptied, and the context applied and synced with it, so
// a crash (here: the context dropped, the bytes reopened) keeps the batch. An editor with no
// sets or removes empties nothing.
TEST_F(BytesListRearrangeTest, ForegroundEmptiesOneBlockAndSyncs) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  DBRef db = test_support::mem_db(bytes);
  BoxId id = 0;
  std::map<uint64_t, Bytes> m;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(BytesListLoose::create(w.ctx(), box, test_support::plain_cfg())).value();
    Editor ed = block_on(Editor::open(list, w.ctx())).value();
    for (uint8_t i = 0; i < 15; ++i) {
      Bytes b = pattern(i, 600);
      m[block_on(ed.push(w.ctx(), b)).value()] = b;
    }
    ASSERT_TRUE(block_on(ed.rearrange(w.ctx())));
    EXPECT_EQ(ed.data.count(), 5u) << "nothing removed: nothing emptied";
  }
  test_support::wait_contexts_done(db);
  {
    DBContextWrite ctx = block_on(db->new_write_ctx());
    DBContextWriteView v = block_on(ctx.lock());
    auto list = block_on(BytesListLoose::load(v, block_on(v.get_box(id)).value())).value();
    Editor ed = block_on(Editor::open(list, v)).value();
    for (const uint64_t r : {1, 2, 4, 5, 7, 8}) {
      ASSERT_TRUE(block_on(ed.remove(v, r)).value());
      m.erase(r);
    }
    ASSERT_TRUE(block_on(ed.rearrange(v)));
    EXPECT_FALSE(ed.changed);
    EXPECT_FALSE(block_on(ed.data.status(v, 2)).value().first) << "block 2 emptied";
    EXPECT_TRUE(block_on(ed.data.status(v, 1)).value().first) << "one block only";
    // Dropped without commit.
  }
  db = reopen(db, bytes);
  expect_list(db, id, m, [](Editor& ed, DBContextWriteView& v) {
    EXPECT_FALSE(block_on(ed.data.status(v, 2)).value().first) << "the sync kept it";
  });
}

// ---- the background ------------------------------------------------------------------

TEST_F(BytesListRearrangeTest, BackgroundRefusesAKeyThatIsNotABytesList) {
  DBRef db = test_support::mem_db();
  BoxId plain = 0;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(10);
    plain = box->id();
    ASSERT_TRUE(block_on(w.ctx().set_box_type(box, DBBoxDataType::Binary)));
  }
  test_support::wait_contexts_done(db);
  const uint16_t kBytesList = static_cast<uint16_t>(DBBoxDataType::BytesList);
  struct Case {
    RearrangeHookKey key;
    std::string err;
  };
  const Case cases[] = {
      {{plain, 9}, fmt::format("bytes list compaction for box {} of kind 9", plain)},
      {{plain, kBytesList}, "Read or write on wrong data type."},
      {{uint64_t{1} << 33, kBytesList},
       fmt::format("bytes list compaction for box {} of kind 5", uint64_t{1} << 33)},
  };
  for (const auto& c : cases) {
    auto r = block_on(blr::background_task(db, nullptr, c.key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.err);
    test_support::wait_contexts_done(db);
  }
}

// While another context that changed the list is still open the background does nothing
// and says so; once it has committed, the runs compact and commit, and a reopen shows it.
TEST_F(BytesListRearrangeTest, BackgroundWaitsForTheListAndCommitsItsRuns) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  DBRef db = test_support::mem_db(bytes);
  BoxId id = 0;
  std::map<uint64_t, Bytes> m;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(BytesListLoose::create(w.ctx(), box, test_support::plain_cfg())).value();
    Editor ed = block_on(Editor::open(list, w.ctx())).value();
    for (uint8_t i = 0; i < 30; ++i) {
      Bytes b = pattern(i, 600);
      m[block_on(ed.push(w.ctx(), b)).value()] = b;
    }
    ASSERT_TRUE(block_on(ed.save(w.ctx())));
  }
  test_support::wait_contexts_done(db);
  {
    DBContextWrite ctx = block_on(db->new_write_ctx());
    {
      DBContextWriteView v = block_on(ctx.lock());
      auto list = block_on(BytesListLoose::load(v, block_on(v.get_box(id)).value())).value();
      Editor ed = block_on(Editor::open(list, v)).value();
      for (uint64_t r = 0; r < 30; ++r) {
        if (r % 3 == 0) continue;
        ASSERT_TRUE(block_on(ed.remove(v, r)).value());
        m.erase(r);
      }
      ASSERT_TRUE(block_on(ed.save(v)));
    }
    auto busy = block_on(blr::background_runs(db, id, blr::kRunTime)).value();
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.runs, 0u);
    ASSERT_TRUE(block_on(ctx.commit()));
  }
  auto done = block_on(blr::background_runs(db, id, blr::kRunTime)).value();
  EXPECT_FALSE(done.busy);
  EXPECT_GE(done.runs, 1u);
  EXPECT_EQ(done.total.count_before, 10u);
  EXPECT_LE(done.total.count_after, 4u) << "ten survivors of 600 bytes fit four blocks";
  db = reopen(db, bytes);
  expect_list(db, id, m, [&](Editor& ed, DBContextWriteView&) {
    EXPECT_EQ(ed.data.count(), done.total.count_after) << "committed";
  });
}

// The icon cache's workload over the list at "icons" (made by the schema): `fill` pushes
// 2,000 icons of 1 to 8 KiB of random bytes and commits; `thin` removes 70 % of them, runs
// the foreground rearrange and commits, and gives the data list's count after it. `kept`
// holds the icons under their rows.
struct IconCache {
  const DBPath path{std::vector{DBPathSeg("icons")}};
  std::mt19937_64 rng{2024};
  std::map<uint64_t, Bytes> kept;

  BytesListCore list(DBContextWriteView& v) const {
    return block_on(BytesListLoose::open(v, path, BytesListCfg{})).value();
  }
  void fill(const DBRef& db) {
    {
      test_support::WriteBoxCtx w(db);
      Editor ed = block_on(Editor::open(list(w.ctx()), w.ctx())).value();
      for (int i = 0; i < 2000; ++i) {
        Bytes icon(1024 + rng() % 7169);
        for (auto& b : icon) b = static_cast<uint8_t>(rng());
        kept[block_on(ed.push(w.ctx(), icon)).value()] = std::move(icon);
      }
      EXPECT_TRUE(block_on(ed.save(w.ctx())));
      EXPECT_TRUE(block_on(w.ctx().apply_and_sync()));
    }
    test_support::wait_contexts_done(db);
  }
  uint64_t thin(const DBRef& db) {
    uint64_t count = 0;
    {
      test_support::WriteBoxCtx w(db);
      Editor ed = block_on(Editor::open(list(w.ctx()), w.ctx())).value();
      for (auto it = kept.begin(); it != kept.end();) {
        if (rng() % 10 < 7) {
          EXPECT_TRUE(block_on(ed.remove(w.ctx(), it->first)).value());
          it = kept.erase(it);
        } else {
          ++it;
        }
      }
      EXPECT_TRUE(block_on(ed.rearrange(w.ctx())));
      count = ed.data.count();
      EXPECT_TRUE(block_on(w.ctx().apply_and_sync()));
    }
    test_support::wait_contexts_done(db);
    return count;
  }
  BoxId box(const DBRef& db) const {
    test_support::WriteBoxCtx w(db);
    return list(w.ctx()).box()->id();
  }
};

// Waits until no flush has happened for a second and no task holds the database.
bool quiet(const DBRef& db) {
  uint64_t seen = FileStorage::sync_count();
  auto since = std::chrono::steady_clock::now();
  return orblib::test_support::eventually(
      [&] {
        const uint64_t now = FileStorage::sync_count();
        if (now != seen) {
          seen = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > std::chrono::seconds(1) &&
               db.use_count() == 1;
      },
      std::chrono::seconds(120));
}

class BytesListBackgroundTest : public BytesListRearrangeTest {};

// On a file with the rearrange task, the background compaction and the storage rearrange
// follow the icon cache's commit on their own; after a restart the data list is shorter,
// every surviving row reads back byte for byte and the managed size is below its peak.
TEST_F(BytesListBackgroundTest, IconCacheWorkloadShrinksTheListAndTheFile) {
  test_support::TempDir dir;
  const std::string path = dir.file("db");
  DBOptions opts;
  opts.rearrange_factor = 0.5f;
  IconCache icons;
  uint64_t count_fg = 0, peak = 0;
  {
    DBRef db = test_support::create_db(path, opts);
    icons.fill(db);
    peak = test_support::lock_now(db)->storage.managed_size();
    count_fg = icons.thin(db);
    EXPECT_TRUE(quiet(db));
  }
  collection_rw_lock::reset_for_tests();
  DBRef db = test_support::load_db(path);
  EXPECT_LT(test_support::lock_now(db)->storage.managed_size(), peak);
  expect_list(db, icons.box(db), icons.kept, [&](Editor& ed, DBContextWriteView&) {
    EXPECT_LT(ed.data.count(), count_fg) << "the background shortened the data list";
  });
}

// A run given 300 ms looks at the clock between blocks: it returns within its time, the
// block in progress and the syncs that close it. One block's cost is a run given no time,
// which completes one block of each kind and syncs three times. The closing sync carries
// every block relocated since the relocation's previous one (up to 4 MiB of them), so it
// grows with the run's work: here about a third of it.
TEST_F(BytesListBackgroundTest, ARunEndsWithinItsTimeOneBlockAndItsClosingSync) {
  DBRef db = test_support::mem_db();
  IconCache icons;
  icons.fill(db);
  icons.thin(db);
  using Ms = std::chrono::duration<double, std::milli>;
  auto timed_run = [&](std::chrono::milliseconds d, Stats* st) {
    test_support::WriteBoxCtx w(db);
    const auto t0 = std::chrono::steady_clock::now();
    *st = block_on(blr::rearrange_task(icons.list(w.ctx()), w.ctx(), d)).value();
    return Ms(std::chrono::steady_clock::now() - t0);
  };
  Ms block{0};
  for (int k = 0; k < 3; ++k) {
    Stats st;
    block = std::max(block, timed_run(std::chrono::milliseconds(0), &st));
    ASSERT_LE(st.emptied, 1u);
    ASSERT_LE(st.relocated, 1u);
    ASSERT_GT(st.emptied + st.relocated, 0u);
  }
  Stats st;
  const Ms took = timed_run(blr::kRunTime, &st);
  // Half the run for the closing sync, four blocks for the one in progress and a shared
  // machine's scheduler.
  EXPECT_LE(took, Ms(blr::kRunTime) * 1.5 + 4 * block)
      << "one block " << block.count() << " ms; " << st.emptied << " emptied, " << st.relocated
      << " relocated, " << st.free_after << " free slots left";
  test_support::wait_contexts_done(db);
  expect_list(db, icons.box(db), icons.kept);
}

// With the icon cache's list open and its background compaction in a run, the last handle's
// drop closes the file once the run ends: another process locks it, and a reopen finds
// every survivor intact. No idle clean is due (none is set).
TEST_F(BytesListBackgroundTest, LastHandleDropDuringCompactionReleasesTheFile) {
  test_support::TempDir dir;
  const std::string path = dir.file("db");
  DBOptions opts;
  opts.rearrange_factor = 0.5f;
  IconCache icons;
  std::optional<BytesListCore> open_list;
  {
    DBRef db = test_support::create_db(path, opts);
    icons.fill(db);
    {
      test_support::WriteBoxCtx w(db);
      open_list = icons.list(w.ctx());
    }
    icons.thin(db);
    // A run holds the database while it works: the drop falls into one, unless a slow
    // test thread looked only after the compaction (the icon cache test shows it runs).
    const bool in_run = orblib::test_support::eventually([&] { return db.use_count() > 1; },
                                                         std::chrono::seconds(5));
    if (!in_run) std::printf("the compaction ended before the drop\n");
    std::weak_ptr<ORBDBWith> weak = db;
    db.reset();
    ASSERT_TRUE(orblib::test_support::eventually([&] { return weak.expired(); }));
  }
  // The last reference may have gone on the run's thread, which is still closing the file
  // when the count reads zero here.
  EXPECT_TRUE(orblib::test_support::eventually([&] {
    const auto child = orblib::test_support::run_in_child(
        [&] { ::_exit(FileStorage::lock(path).has_value() ? 0 : 1); });
    return child.exit_code == 0;
  }));
  ASSERT_TRUE(open_list);
  open_list.reset();
  collection_rw_lock::reset_for_tests();
  DBRef db = test_support::load_db(path);
  expect_list(db, icons.box(db), icons.kept);
}

}  // namespace
}  // namespace orbdb
