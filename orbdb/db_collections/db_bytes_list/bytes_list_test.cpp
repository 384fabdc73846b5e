/*
 * Tests a bytes list through its editor, iterator, compaction and load paths, on databases held in
 * memory. Most tests push, set or remove values through an editor, then compare the rows, the
 * block held by the editor, or the stored bytes with numbers worked out by hand. An editor holds
 * the list's locks, so tests end it, by a reset or a scope, before they iterate or open another.
 * The later tests run seeded edits against a std::map as the model, and damage single bytes of a
 * committed list to see that it gives a result or an error.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_rearrange.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_serializable.h"
#include "orbdb/db_collections/db_bytes_list/list_free_info_map.h"
#include "orbdb/db_collections/db_bytes_list/pot_ty_bytes_list.h"
#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_schema/db_schema.h"
#include "orbdb/test_support/alloc_cap.h"
#include "orbdb/test_support/box_ctx.h"
#include "orbdb/test_support/bytes_list_fixture.h"
#include "orbdb/test_support/db_tx.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/serialize/pot.h"
#include "orblib/task/block_on.h"

namespace orbdb {
namespace {

using orblib::block_on;
using Bytes = std::vector<uint8_t>;
using Editor = BytesListCoreEditor;
namespace bl = bytes_list;

using test_support::mem_db;
using test_support::plain_cfg;
using Fixture = test_support::BytesListFixture;

// Calls with the same seed and length must give equal bytes: the tests push val(1, 100) and later
// call it again to build the expected value, instead of keeping a copy.
Bytes val(uint8_t seed, size_t n) {
  return test_support::pattern(seed, n);
}

class BytesListTest : public ::testing::Test {
 protected:
  // The lock state is reached through a namespace function, not through a test object, so it
  // outlives the fixture and has to be cleared here, or one test's locks would be met by the next.
  void TearDown() override { collection_rw_lock::reset_for_tests(); }
};

TEST_F(BytesListTest, ShortValuesLiveInTheRowIndexLongerOnesInBlocks) {
  Fixture f;
  struct Case {
    size_t len;
    uint8_t tag;
  };
  // An inline value's tag is 0x40 plus its length, so 15 bytes give 0x4F and an empty value gives
  // 0x40, distinct from the tag 0 of a block row. The 16-byte case has to stay last: the inline
  // cases check that the editor has no block loaded, and the first block value loads one.
  const Case cases[] = {{15, 0x4F}, {0, 0x40}, {5, 0x45}, {16, 0x00}};
  for (const auto& c : cases) {
    const Bytes v = val(static_cast<uint8_t>(c.len), c.len);
    const uint64_t r = f.push(v);
    const auto [elem, tag] = f.slot(r);
    EXPECT_EQ(tag, c.tag) << c.len;
    if (c.tag != 0) {
      Bytes padded = v;
      padded.resize(16, 0);
      EXPECT_EQ(elem, padded) << c.len << " bytes padded with zeros";
      EXPECT_FALSE(f.ed->blk.loaded) << "no block for inline values";
    } else {
      EXPECT_EQ(f.row(r), (BytesListRow{0, 0, 16})) << "a new block at slot 0";
    }
    EXPECT_EQ(f.get(r), v) << c.len;
  }
  // The four cases took rows 0 to 3, so row 9 was never made; a get there is an empty result and
  // not an error.
  EXPECT_EQ(f.get(9), std::nullopt) << "no value";
}

// Two 100-byte values in a list without compression: P 200, I 3 (count and rows 0, 1), no
// holes (S 1), one piece (N 1), F = 2048 - 204 = 1844, recorded in the map.
TEST_F(BytesListTest, TwoValuesFormAOnePieceImageWithItsTrailer) {
  Fixture f;
  const Bytes a = val(1, 100), b = val(2, 100);
  EXPECT_EQ(f.push(a), 0u);
  EXPECT_EQ(f.push(b), 1u);
  EXPECT_EQ(f.row(0), (BytesListRow{0, 0, 100}));
  EXPECT_EQ(f.row(1), (BytesListRow{0, 100, 100}));
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  EXPECT_EQ(f.ed->blk.piece_ids, std::vector<uint64_t>{0});
  EXPECT_EQ(f.ed->blk.free_len, 1844u);
  EXPECT_EQ(f.ed->blk.fmap_free, 1844u);
  const Bytes p = f.piece(0);
  ASSERT_EQ(p.size(), 2048u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 100), a);
  EXPECT_EQ(Bytes(p.begin() + 100, p.begin() + 200), b);
  // Read backwards: link 1, count 2, rows 0 and 1, F 1844, M 1844, no holes.
  const Bytes trailer = {0x00, 0x0E, 0xB4, 0x0E, 0xB4, 0x01, 0x00, 0x02, 0x01};
  // 1844 is 14 x 128 + 52, so it takes two bytes of seven bits each. Read backwards, the low part
  // comes first with its top bit set to say that more follows: 0x34 becomes 0xB4, then comes 0x0E.
  EXPECT_EQ(Bytes(p.end() - 9, p.end()), trailer);
  // F is not the length of this zeroed area. The trailer has 9 bytes, of which F subtracts 4 (the
  // count, two rows and the hole number); the two bytes each of F and M and the link byte are left
  // out. So 1839 bytes are zero while F says 1844.
  EXPECT_EQ(Bytes(p.begin() + 200, p.end() - 9), Bytes(2048 - 209, 0)) << "the free area is zeros";
  // Asks for exactly the recorded amount: a block whose free length equals the need still counts
  // as a fit.
  auto found = block_on(list_free_info_map::find_block(f.ed->fmap, f.v(), 1844)).value();
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(f.get(0), a);
  EXPECT_EQ(f.get(1), b);
}

TEST_F(BytesListTest, ANewBlocksFreeEstimateCountsTheValueTwiceAndGrowsByPieces) {
  Fixture f;
  struct Case {
    uint64_t len;
    int64_t free;  // 2047 - 2 (len + 6), plus pieces of 2047 until not negative
  };
  // For 1000 bytes, 2047 - 2 x 1006 = 35 fits one piece. For 1100, 2047 - 2 x 1106 = -165, and one
  // more piece makes 1882. For 3000, 2047 - 2 x 3006 = -3965, which needs two more pieces to reach
  // 129.
  const Case cases[] = {{16, 2003}, {100, 1835}, {1000, 35}, {1100, 1882}, {3000, 129}};
  f.ed.reset();  // an editor holds the list's locks
  for (const auto& c : cases) {
    // The editor is opened anew for each length and dropped at the end of the pass without a save,
    // so every case starts from an empty list and measures a new block, not the space left in an
    // earlier one.
    Editor ed = block_on(Editor::open(*f.list, f.v())).value();
    ASSERT_TRUE(block_on(ed.ensure_space(f.v(), c.len)));
    EXPECT_TRUE(ed.blk.loaded);
    EXPECT_EQ(ed.blk.free, c.free) << c.len;
  }
}

TEST_F(BytesListTest, SaveStoresTheMeasuredRatioOnlyWhenItMovedEnough) {
  struct Case {
    float stored;
    float after;
  };
  // 1600 / 2000 = 0.8: 0.2 from 1.0 (and 2000 x 0.2 >= 1.5) is stored; 0.6 from 0.2 is not.
  const Case cases[] = {{1.0f, 0.8f}, {0.2f, 0.2f}, {0.79995f, 0.79995f}};
  for (const auto& c : cases) {
    Fixture f;
    f.ed->data.info().ext.cmp_ratio = c.stored;
    // The two sums are set by hand, so save has a ratio to measure although no value was pushed
    // and no block was compressed.
    f.ed->cmp_sum = 1600;
    f.ed->raw_sum = 2000;
    ASSERT_TRUE(block_on(f.ed->save(f.v())));
    std::array<uint8_t, 4> stored{};
    // Reads the four bytes at offset 41 of the list's own box, where the ratio is stored. Looking
    // at the editor's settings would not show whether save wrote it.
    ASSERT_TRUE(block_on(f.v().read_box(f.box, 41, stored)));
    float got;
    std::memcpy(&got, stored.data(), 4);
    EXPECT_EQ(got, c.after) << c.stored;
  }
}

TEST_F(BytesListTest, SetReplacesInPlaceMovesWithinTheBlockOrGoesInline) {
  Fixture f;
  EXPECT_EQ(f.push(val(1, 100)), 0u);
  EXPECT_EQ(f.push(val(2, 100)), 1u);
  EXPECT_EQ(f.push(val(3, 100)), 2u);
  // 20 over 100: at the old place, the rest a hole.
  EXPECT_TRUE(block_on(f.ed->set(f.v(), val(4, 20), 0)).value());
  EXPECT_EQ(f.row(0), (BytesListRow{0, 0, 20}));
  using Holes = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(f.ed->blk.free_segs, (Holes{{20, 80}}));
  // 200 over 100: elsewhere in the same block, the old bytes a hole.
  EXPECT_TRUE(block_on(f.ed->set(f.v(), val(5, 200), 1)).value());
  // The only hole, 80 bytes at 20, is too small for 200 bytes, so the value goes behind the
  // block's 300 bytes of data.
  EXPECT_EQ(f.row(1), (BytesListRow{0, 300, 200}));
  // The holes (20, 80) and (100, 100) touch at 100 but stay two entries. Code that reads this list
  // can't take neighbours to be merged.
  EXPECT_EQ(f.ed->blk.free_segs, (Holes{{20, 80}, {100, 100}}));
  // 3 over a block value: out of the block, inline.
  EXPECT_TRUE(block_on(f.ed->set(f.v(), val(6, 3), 2)).value());
  EXPECT_EQ(f.slot(2).second, 0x43);
  // The block's own set of rows must lose row 2 along with the change of its slot, or a later
  // compaction or read through this block would still count the row as one of its values.
  EXPECT_FALSE(f.ed->blk.blk_idxs.contains(2));
  // 50 over an inline value: into a block.
  EXPECT_TRUE(block_on(f.ed->set(f.v(), val(7, 50), 2)).value());
  EXPECT_EQ(f.slot(2).second, 0x00);
  EXPECT_FALSE(block_on(f.ed->set(f.v(), val(8, 50), 9)).value()) << "no value at 9";
  // Three rows were pushed, so the count stays 3: a set on a row without a value returns false and
  // must not extend the row index up to it.
  EXPECT_EQ(f.ed->index.count(), 3u) << "nothing was made for row 9";
  EXPECT_TRUE(f.ed->changed);
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  const Bytes want[] = {val(4, 20), val(5, 200), val(7, 50)};
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(f.get(i), want[i]) << i;
}

TEST_F(BytesListTest, RemovingABlocksLastRowDissolvesItAtTheNextWriteBack) {
  Fixture f;
  EXPECT_EQ(f.push(val(1, 100)), 0u);
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  EXPECT_TRUE(block_on(f.ed->remove(f.v(), 0)).value());
  EXPECT_FALSE(block_on(f.ed->remove(f.v(), 0)).value()) << "removed once";
  EXPECT_TRUE(f.ed->blk.loaded) << "kept until written back";
  // The first part of the status says whether the piece is in use. Removing the row changed only
  // the block in memory; piece 0 is given back by the write-back below.
  EXPECT_EQ(block_on(f.ed->data.status(f.v(), 0)).value().first, true);
  ASSERT_TRUE(block_on(f.ed->flush_blk(f.v())));
  EXPECT_FALSE(f.ed->blk.loaded);
  EXPECT_EQ(block_on(f.ed->data.status(f.v(), 0)).value().first, false) << "its piece is free";
  // A need of one byte would match any entry with free space, so an empty result shows that the
  // dissolved block can't be picked for a new value.
  auto found = block_on(list_free_info_map::find_block(f.ed->fmap, f.v(), 1)).value();
  EXPECT_EQ(found, std::nullopt) << "its map entry is gone";
  EXPECT_EQ(f.get(0), std::nullopt);
  EXPECT_EQ(f.push(val(2, 4)), 0u) << "the freed row index comes back";
}

// A block of r rows whose image leaves 4 free bytes before a change that adds the hole
// (20, 80): its three numbers and F no longer fit. Five rows are compacted and stay in one
// piece, the rows behind the hole moving down; six rows grow by a piece and keep their
// places.
TEST_F(BytesListTest, AFewRowsAreCompactedWhereMoreGrowByAPiece) {
  for (const uint64_t r : {5u, 6u}) {
    Fixture f;
    const uint64_t I = 1 + r;
    const uint64_t P = 2048 - I - 1 - 4;
    // Row 0 of 100 bytes, the others sharing the rest of P.
    std::vector<Bytes> vals{val(0, 100)};
    const uint64_t each = (P - 100) / (r - 1);
    for (uint64_t i = 1; i < r; ++i) {
      // The last row takes the remainder, so that the lengths add up to exactly P. For 5 rows,
      // 1937 / 4 gives 484 with 1 left over, so the rows are 484, 484, 484 and 485 bytes long.
      vals.push_back(val(static_cast<uint8_t>(i), each + (i == r - 1 ? (P - 100) % (r - 1) : 0)));
    }
    EXPECT_EQ(f.push(vals[0]), 0u);
    // A new block's estimate counts its value twice, so a block looks full long before its data
    // reaches P. A very large estimate keeps the pushes from starting a second block, which the
    // sizes worked out above don't allow for.
    f.ed->blk.free = int64_t{1} << 40;  // keep every value in this block
    for (uint64_t i = 1; i < r; ++i) EXPECT_EQ(f.push(vals[i]), i);
    ASSERT_EQ(f.ed->blk.data.size(), P);
    const auto before = f.row(1);
    vals[0] = val(9, 20);
    ASSERT_TRUE(block_on(f.ed->set(f.v(), vals[0], 0)).value());
    ASSERT_TRUE(block_on(f.ed->flush_blk(f.v())));
    EXPECT_EQ(f.row(0).pos, 0u) << r << ": in front of the hole";
    if (r == 5) {
      EXPECT_EQ(f.ed->blk.piece_ids.size(), 1u);
      EXPECT_TRUE(f.ed->blk.free_segs.empty());
      // The hole of 80 bytes is squeezed out, so 2037 bytes of data become 1957, and row 1 goes
      // from 100 to 20.
      EXPECT_EQ(f.ed->blk.data.size(), P - 80);
      EXPECT_EQ(f.row(1).pos, before.pos - 80) << "moved down, its record rewritten";
    } else {
      // With six rows no value is moved: the image gets a second piece to hold the hole's numbers,
      // the hole stays in the list, and row 1 keeps its place at 100.
      EXPECT_EQ(f.ed->blk.piece_ids.size(), 2u);
      EXPECT_EQ(f.ed->blk.free_segs.size(), 1u);
      EXPECT_EQ(f.row(1), before);
    }
    for (uint64_t i = 0; i < r; ++i) EXPECT_EQ(f.get(i), vals[i]) << r << " " << i;
  }
}

TEST_F(BytesListTest, CompactionRefusesOverlappingHolesAndRowsOfOtherBlocks) {
  {
    Fixture f;
    for (uint8_t i = 0; i < 4; ++i) f.push(val(i, 100));
    ASSERT_TRUE(block_on(f.ed->remove(f.v(), 0)).value());
    ASSERT_TRUE(block_on(f.ed->remove(f.v(), 1)).value());
    // Two holes for two rows: compacted at the write-back.
    f.ed->blk.free_segs = {{0, 100}, {50, 100}};
    // The holes put in above cover 0 to 100 and 50 to 150. Moving rows down by the sum of the
    // holes in front of them would count the shared 50 bytes twice and put values in the wrong
    // place, so the flush has to fail.
    auto r = block_on(f.ed->flush_blk(f.v()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "DB data err: BytesList free_segs overllap");
    // The failure comes in the middle of an edit, so the write context is marked as poisoned.
    // Compare the refused settings further down, where nothing was made yet and the context stays
    // usable.
    EXPECT_TRUE(f.w.ctx().ctx().poisoned());
  }
  {
    // Row 1's record names block 5: compacting would move block 0's bytes under it.
    Fixture f;
    for (uint8_t i = 0; i < 3; ++i) f.push(val(i, 100));
    // Writes the record straight into the row index, past the editor, so the loaded block still
    // lists row 1 as its own while the record names block 5.
    ASSERT_TRUE(block_on(ListIndex::set_row(f.ed->index, f.v(), 1, BytesListRow{5, 100, 100})));
    ASSERT_TRUE(block_on(f.ed->remove(f.v(), 0)).value());
    // Removing row 0 left one hole. A second one brings it to two holes for two rows, as in the
    // case above, so that the write-back compacts and gets as far as comparing the rows.
    f.ed->blk.free_segs.push_back({250, 50});
    f.ed->blk.data.resize(300);
    auto r = block_on(f.ed->flush_blk(f.v()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), bl::kRowsNotMatch);
  }
}

TEST_F(BytesListTest, DamagedRowsAreRefusedBeforeTheyReachPastABlock) {
  Fixture f;
  for (uint8_t i = 0; i < 2; ++i) f.push(val(i, 100));
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  // A row whose bytes lie past its block: a set would copy over them in place.
  ASSERT_TRUE(block_on(ListIndex::set_row(f.ed->index, f.v(), 1, BytesListRow{0, 3000, 100})));
  // 50 bytes over a row of 100 would take the in-place path, as 20 over 100 does elsewhere, and
  // that copy would land at 3000 in a block with 200 bytes of data. The row's range has to be
  // checked before the copy.
  auto s = block_on(f.ed->set(f.v(), val(7, 50), 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), bl::kRowPastData);
  // A row the current block lists that names another block.
  ASSERT_TRUE(block_on(ListIndex::set_row(f.ed->index, f.v(), 1, BytesListRow{3, 100, 100})));
  // The range 100 to 200 is valid in the loaded block, so a bounds check would pass and return
  // bytes. What gives the damage away is that the record's block number differs from that of the
  // block listing the row.
  auto g = block_on(f.ed->get(f.v(), 1));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), bl::kCachedRowsNotMatch);
}

TEST_F(BytesListTest, ValuesComeBackOnceInRowOrderThenTheEnd) {
  Fixture f;
  EXPECT_EQ(f.push(val(0, 5)), 0u);
  EXPECT_EQ(f.push(val(1, 100)), 1u);
  EXPECT_EQ(f.push(val(2, 100)), 2u);
  EXPECT_EQ(f.push(val(3, 7)), 3u);
  EXPECT_EQ(f.push(val(4, 7)), 4u);
  ASSERT_TRUE(block_on(f.ed->remove(f.v(), 3)).value());
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  f.ed.reset();
  auto it = block_on(f.list->val_iter(f.v())).value();
  std::vector<std::pair<uint64_t, Bytes>> seen;
  while (true) {
    auto n = block_on(it.next(f.v())).value();
    if (!n) break;
    seen.emplace_back(n->first, Bytes(n->second.begin(), n->second.end()));
  }
  const std::vector<std::pair<uint64_t, Bytes>> want = {
      {0, val(0, 5)}, {1, val(1, 100)}, {2, val(2, 100)}, {4, val(4, 7)}};
  EXPECT_EQ(seen, want) << "row 2 is queued from row 1's block, then skipped; 3 is free";
  EXPECT_EQ(block_on(it.next(f.v())).value(), std::nullopt) << "ended stays ended";
  // An empty list ends at once.
  auto box = f.w.create_box(0);
  // A second list made in the same write context, with no rows at all: its iterator has to open
  // without an error and give the end at the first call.
  auto empty = block_on(BytesListLoose::create(f.v(), box, plain_cfg())).value();
  auto e = block_on(empty.val_iter(f.v())).value();
  EXPECT_EQ(block_on(e.next(f.v())).value(), std::nullopt);
}

TEST_F(BytesListTest, AQueuedRowThatNamesAnotherBlockIsRefused) {
  Fixture f;
  for (uint8_t i = 0; i < 2; ++i) f.push(val(i, 100));
  f.push(val(2, 3000));  // another block
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  const uint64_t other = f.row(2).blk;
  ASSERT_NE(other, 0u);
  // Position 0 and length 100 lie inside the 3000 bytes of the other block, so a range check
  // accepts this record; the block number alone is wrong.
  ASSERT_TRUE(block_on(ListIndex::set_row(f.ed->index, f.v(), 1, BytesListRow{other, 0, 100})));
  f.ed.reset();
  auto it = block_on(f.list->val_iter(f.v())).value();
  // The first call succeeds, because row 0 is intact. Reading its block queues row 1 as well, so
  // the bad record comes up at the second call.
  EXPECT_EQ(block_on(it.next(f.v())).value()->first, 0u);
  auto n = block_on(it.next(f.v()));
  ASSERT_FALSE(n) << "row 1 is queued from block 0 but names block " << other;
  EXPECT_EQ(n.error().kind(), DBErr::Kind::DBDataErr);
}

TEST_F(BytesListTest, AReadThroughADirtyBlockWithoutTheRowWritesItBackFirst) {
  Fixture f;
  EXPECT_EQ(f.push(val(1, 100)), 0u);
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  EXPECT_EQ(f.push(val(2, 3000)), 1u) << "too large for block 0: a new block";
  const uint64_t b = f.ed->blk.id();
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(f.ed->blk.dirty);
  EXPECT_EQ(block_on(f.ed->data.status(f.v(), b)).value().first, false) << "not written yet";
  // The editor holds one block at a time. Row 0 is in block 0, so the loaded block has to make
  // way, and its changes would be lost if it were not written back before the switch.
  EXPECT_EQ(f.get(0), val(1, 100));
  EXPECT_EQ(block_on(f.ed->data.status(f.v(), b)).value().first, true) << "written back";
  EXPECT_EQ(f.ed->blk.id(), 0u);
  // Goes back the other way: row 1's value now has to come from the pieces just written, which
  // shows that the write-back was complete.
  EXPECT_EQ(f.get(1), val(2, 3000));
}

// A record of the self-describing encoding: a map with one text.
struct NameRec {
  std::string name;
  // Accepts a map with exactly one entry, a symbol followed by a text, and turns any other shape
  // into an error. The text is copied into a string of the record's own, so a loaded row doesn't
  // depend on the bytes it was decoded from.
  static orblib::Result<NameRec> deserialize(std::span<const uint8_t> b) {
    auto r = orblib::pot::PotReader::open(b);
    if (!r) return std::unexpected(orblib::Error(r.error()));
    auto n = r->read_map_len();
    if (!n || *n != 1) return orblib::make_error("one key expected");
    auto k = r->read_symbol();
    auto v = r->read_str();
    if (!k || !v) return orblib::make_error("name expected");
    return NameRec{std::string(*v)};
  }
  // Writes the parts in the order in which deserialize reads them: the map of one, the symbol, the
  // text. The tests can then push stored bytes directly, without the typed list.
  static Bytes encode(std::string_view name) {
    orblib::pot::PotWriter w;
    w.begin_map(1);
    w.write_symbol("name");
    w.write_str(name);
    return std::move(w).finish();
  }
  Bytes serialize() const { return encode(name); }
};

TEST_F(BytesListTest, PotRecordsLoadWholeOrFailWithTheDecodersText) {
  Fixture f;
  f.push(NameRec::encode("a"));
  f.push(NameRec::encode(std::string(40, 'b')));
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  f.ed.reset();
  auto rows = block_on(BytesListSerializableWrapper<NameRec>::load(*f.list, f.v())).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, 0u);
  EXPECT_EQ(rows[0].second.name, "a");
  EXPECT_EQ(rows[1].second.name, std::string(40, 'b'));
  {
    // The braces end this editor before the load below, which goes through the iterator. The 20
    // pattern bytes become row 2 and are no encoded record, so one bad row behind two good ones
    // makes the whole load fail.
    Editor ed = block_on(Editor::open(*f.list, f.v())).value();
    ASSERT_TRUE(block_on(ed.push(f.v(), val(3, 20))));
    ASSERT_TRUE(block_on(ed.save(f.v())));
  }
  auto bad = block_on(BytesListSerializableWrapper<NameRec>::load(*f.list, f.v()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DBErr::Kind::DBDataErr);
  // A search from the end that may start no later than 0 can match only at 0, so this tests for
  // the prefix. The decoder's own text behind it is left open.
  EXPECT_EQ(bad.error().to_string().rfind("DB data err: bytes list pot fail: ", 0), 0u)
      << bad.error().to_string();
}

// The typed list writes each value's stored form through its editor; its rearrange ends the
// editor, so the list's locks are free again when it returns.
TEST_F(BytesListTest, TypedListEditsStoredFormsAndItsRearrangeEndsTheEditor) {
  Fixture f;
  f.ed.reset();
  PotTyBytesList<NameRec> typed(*f.list);
  auto ed = block_on(typed.open_editor(f.v())).value();
  EXPECT_EQ(ed.list, *f.list);
  for (const char* n : {"a", "bb", "a name of more than sixteen bytes", "d"}) {
    block_on(ed.push(f.v(), NameRec{n})).value();
  }
  EXPECT_TRUE(block_on(ed.set(f.v(), NameRec{std::string(40, 'x')}, 1)).value());
  EXPECT_FALSE(block_on(ed.set(f.v(), NameRec{"none"}, 9)).value());
  EXPECT_TRUE(block_on(ed.remove(f.v(), 2)).value());
  // The lock is seen held here, so that finding it free after the rearrange proves something. The
  // editor is moved into that call and can't be used afterwards.
  EXPECT_TRUE(f.list->inner().data.inner()->data.is_locked());
  ASSERT_TRUE(block_on(PotTyBytesList<NameRec>::rearrange(std::move(ed), f.v())));
  EXPECT_FALSE(f.list->inner().data.inner()->data.is_locked());
  // Row 2 was removed and row 3 is still row 3: rearranging moves the stored bytes and never
  // renumbers rows, which matters because callers keep row numbers as ids.
  auto rows = block_on(BytesListSerializableWrapper<NameRec>::load(*f.list, f.v())).value();
  std::vector<std::pair<uint64_t, std::string>> got;
  for (auto& [i, r] : rows) got.emplace_back(i, r.name);
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {0, "a"}, {1, std::string(40, 'x')}, {3, "d"}};
  EXPECT_EQ(got, want);
}

TEST_F(BytesListTest, SchemaItemsTakeTheirNamesFromTheNameList) {
  Fixture f;
  EXPECT_EQ(f.push(Bytes{'a', 'p', 'p', 's'}), 0u);
  EXPECT_EQ(f.push(val(0, 20)), 1u);  // not UTF-8
  const std::string long_name(30, 'n');
  EXPECT_EQ(f.push(Bytes(long_name.begin(), long_name.end())), 2u);
  ASSERT_TRUE(block_on(f.ed->save(f.v())));
  f.ed.reset();
  // key = id x 4 + 2 x named + kind
  const std::vector<ClusterPair> entries = {{0 * 4 + 2 + 1, 10}, {5 * 4, 11}, {2 * 4 + 2, 12}};
  // Key 3 is id 0, named, kind 1, so its name is row 0 of the list, "apps". Key 20 is id 5 without
  // a name, so it is found by the number 5. Key 10 is id 2, named, kind 0, and takes the 30-letter
  // name from row 2.
  auto t = block_on(DBSchema::load_items(f.v(), entries, *f.list)).value();
  EXPECT_EQ(t.entries, entries);
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items.at(DBPathSeg("apps")), (SchemaItem{10, 1}));
  EXPECT_EQ(t.items.at(DBPathSeg(5u)), (SchemaItem{11, 0}));
  EXPECT_EQ(t.items.at(DBPathSeg(long_name)), (SchemaItem{12, 0}));
  EXPECT_FALSE(t.items.contains(DBPathSeg(0u))) << "a named item is found by its name only";
  // Key 30 is id 7 with the named bit, and the list has no row 7. That has to fail the load and
  // not fall back to the number.
  const std::vector<ClusterPair> missing = {{7 * 4 + 2, 13}};
  auto m = block_on(DBSchema::load_items(f.v(), missing, *f.list));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "DB data err: schema name not found");
  const std::vector<ClusterPair> not_text = {{1 * 4 + 2, 14}};
  auto u = block_on(DBSchema::load_items(f.v(), not_text, *f.list));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), DBErr::Kind::FromUtf8Error);
}

// ---- opening and creating ------------------------------------------------------------

TEST_F(BytesListTest, ANewListRecordsTheDefaultSettingsAndOpensOnce) {
  auto db = mem_db();
  BoxId id;
  BLInfo<> s;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(BytesListLoose::create(w.ctx(), box, BytesListCfg{})).value();
    EXPECT_EQ(block_on(db_box::data_type(box, w.ctx())), DBBoxDataType::BytesList);
    Bytes rec(47);
    // Reads the 47-byte record back from the box, so the defaults are checked as they were stored,
    // not as the open handle remembers them.
    ASSERT_TRUE(block_on(w.ctx().read_box(box, 0, rec)));
    s = loose_list::read_bytes(rec).value().ext;
    EXPECT_EQ(s.piece_size, 2048u);
    EXPECT_EQ(s.free_ratio, 0.1f);
    EXPECT_EQ(s.extra_pieces, 3u);
    EXPECT_EQ(s.compress_method, orblib::CompressMethod::Lz4Block);
    EXPECT_EQ(s.compress_level, 0u);
    EXPECT_EQ(s.cmp_ratio, 1.0f);
    EXPECT_EQ(s.list_type, ByteListType::Plain);
    EXPECT_EQ(rec[46], 8);
    EXPECT_EQ(s.own_box_id, id);
    EXPECT_NE(s.index_box_id, s.fmap_box_id);
    EXPECT_EQ(block_on(BytesListLoose::load(w.ctx(), box)).value(), list) << "the same handle";
  }
  test_support::wait_contexts_done(db);
  {
    test_support::WriteBoxCtx w(db);
    auto box = block_on(w.ctx().get_box(id)).value();
    auto first = block_on(BytesListLoose::load(w.ctx(), box)).value();
    // A second load reads nothing: a damaged record does not reach it.
    ASSERT_TRUE(block_on(w.ctx().write_box(box, 0, Bytes(47, 0xFF))));
    EXPECT_EQ(block_on(BytesListLoose::load(w.ctx(), box)).value(), first);
    (void)block_on(w.ctx().write_box(box, 0, Bytes(47, 0)));  // dropped with the context
  }
}

TEST_F(BytesListTest, ACfgWhoseBlocksMayOverflowCreatesNothing) {
  struct Case {
    uint32_t piece;
    uint16_t extra;
    bool ok;
  };
  // 2^24 is the largest piece a loose list takes; 2^24 x 256 leaves 32 bits.
  const Case cases[] = {{1u << 24, 255, false}, {1u << 24, 254, true}, {1u << 30, 3, false}};
  for (const auto& c : cases) {
    auto db = mem_db();
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    BytesListCfg cfg;
    cfg.piece_size = c.piece;
    // A block can have one piece more than the extra ones. 2^24 x 255 is 2^32 - 2^24 and still
    // fits 32 bits. 2^30 x 4 is 2^32: it fails with the overflow error, although that piece size
    // is also beyond what a loose list takes.
    cfg.extra_pieces = c.extra;
    auto r = block_on(BytesListLoose::create(w.ctx(), box, cfg));
    EXPECT_EQ(r.has_value(), c.ok) << c.piece << " x " << c.extra;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), "Invalid option: BytesList cfg block pos may overflow");
      EXPECT_FALSE(w.ctx().ctx().poisoned()) << "nothing was made";
      // Box ids count up by one here, so a row index or map box made before the refusal would show
      // as a gap.
      EXPECT_EQ(w.create_box(0)->id(), box->id() + 1) << "no box was made for it";
    }
  }
}

TEST_F(BytesListTest, LoadRefusesARowIndexOfAnotherSizeOrTypeAndSettingsOutOfRange) {
  auto db = mem_db();
  BoxId id, index_id, other_id;
  {
    test_support::WriteBoxCtx w(db);
    auto box = w.create_box(0);
    id = box->id();
    auto list = block_on(BytesListLoose::create(w.ctx(), box, BytesListCfg{})).value();
    index_id = list.inner().index.inner()->box.box()->id();
    auto other = w.create_box(0);
    other_id = other->id();
    // Gives the second box a valid type of another collection. The load then has to refuse it
    // because of its type, not because it is blank.
    ASSERT_TRUE(block_on(db_collection_common::init_box_type(w.ctx(), other, CollectionKind{0})));
  }
  test_support::wait_contexts_done(db);
  auto u32 = [](uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  auto f32 = [](float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  struct Case {
    const char* why;
    BoxId target;
    uint64_t pos;
    Bytes bytes;
    std::string err;
  };
  // The offsets are places in the stored records: 12 in the row index box is its slot size, and in
  // the list's own box 21 is the id of the row index box, 33 the free ratio and 41 the stored
  // ratio.
  const Case cases[] = {
      {"row slots of 24 bytes", index_id, 12, u32(24),
       "DB data err: Wrong DBLooseList data size: 24-16"},
      {"a row index box of another type", id, 21, u32(other_id),
       "Read or write on wrong data type."},
      {"a stored ratio of 0", id, 41, f32(0.0f), ""},
      {"a free ratio of NaN", id, 33, f32(std::nanf("")), ""},
  };
  for (const auto& c : cases) {
    // Loading a list that is already open reads nothing from its box, so state kept from the
    // previous pass has to go before the damaged record can be noticed.
    collection_rw_lock::reset_for_tests();
    const Bytes orig = test_support::read_box(db, c.target).value();
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(c.target, c.pos, c.bytes)},
                                     test_support::TxEnd::Commit));
    test_support::wait_contexts_done(db);
    {
      test_support::WriteBoxCtx w(db);
      auto r = block_on(BytesListLoose::load(w.ctx(), block_on(w.ctx().get_box(id)).value()));
      ASSERT_FALSE(r) << c.why;
      if (!c.err.empty()) {
        EXPECT_EQ(r.error().to_string(), c.err) << c.why;
      } else {
        EXPECT_EQ(r.error().kind(), DBErr::Kind::DBDataErr) << c.why;
      }
    }
    test_support::wait_contexts_done(db);
    // Puts the whole box back, so the next case meets one damage and not the sum of all before it.
    ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(c.target, 0, orig)},
                                     test_support::TxEnd::Commit));
    test_support::wait_contexts_done(db);
  }
  collection_rw_lock::reset_for_tests();
  test_support::WriteBoxCtx w(db);
  // With the original bytes restored the list loads, which shows that the refusals above came from
  // the damage and not from the way the test writes.
  EXPECT_TRUE(block_on(BytesListLoose::load(w.ctx(), block_on(w.ctx().get_box(id)).value())))
      << "the restored list opens";
  auto r = block_on(BytesListLoose::load(w.ctx(), block_on(w.ctx().get_box(other_id)).value()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DBErr::Kind::WrongBoxType) << "not a bytes list's box";
}

// ---- a model ---------------------------------------------------------------------------

// Text-like bytes (words from a small vocabulary) or random ones.
Bytes content(std::mt19937_64& rng, size_t n) {
  static constexpr std::string_view kWords[] = {"launch ", "window ", "icon ",  "task ",
                                                "folder ", "search ", "cache ", "app "};
  Bytes out;
  out.reserve(n);
  // About one value in three is random and hardly compresses; the others repeat a few words and
  // compress well. Blocks therefore get images of quite different sizes for similar amounts of
  // data.
  if (rng() % 3 == 0) {
    while (out.size() < n) out.push_back(static_cast<uint8_t>(rng()));
  } else {
    while (out.size() < n) {
      const auto w = kWords[rng() % std::size(kWords)];
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  // The last word may run past n, so the result is cut to exactly the length asked for.
  out.resize(n);
  return out;
}

// The row number the next push must return. The map is sorted, so the first key that differs from
// the counter marks a gap: keys 0, 1, 3 give 2, an empty map gives 0, and keys without a gap give
// their count.
uint64_t smallest_free(const std::map<uint64_t, Bytes>& m) {
  uint64_t i = 0;
  for (const auto& [k, v] : m) {
    if (k != i) break;
    ++i;
  }
  return i;
}

// Every value once through the iterator and through get; none where the model has none.
void expect_matches(const BytesListCore& list, DBContextWriteView& v,
                    const std::map<uint64_t, Bytes>& model, const std::string& where) {
  {
    // The iterator lives in its own scope, so it is gone before the editor below takes the list's
    // locks.
    auto it = block_on(list.val_iter(v)).value();
    std::map<uint64_t, Bytes> seen;
    while (true) {
      auto n = block_on(it.next(v)).value();
      if (!n) break;
      EXPECT_TRUE(seen.emplace(n->first, Bytes(n->second.begin(), n->second.end())).second)
          << where << ": row " << n->first << " twice";
    }
    EXPECT_EQ(seen.size(), model.size()) << where;
    EXPECT_TRUE(seen == model) << where;
  }
  Editor ed = block_on(Editor::open(list, v)).value();
  // Goes two rows past the highest one: with 7 as the last key, rows 0 to 9 are asked for, so the
  // gaps and the end have to come back empty too.
  const uint64_t end = model.empty() ? 0 : model.rbegin()->first + 3;
  for (uint64_t i = 0; i < end; ++i) {
    auto g = block_on(ed.get(v, i)).value();
    const auto it = model.find(i);
    // A failed ASSERT here leaves this helper only; the calling test goes on and is still reported
    // as failed.
    ASSERT_EQ(g.has_value(), it != model.end()) << where << ": row " << i;
    if (g) {
      EXPECT_TRUE(std::ranges::equal(*g, it->second)) << where << ": row " << i;
    }
  }
}

TEST_F(BytesListTest, SeededEditsMatchAMapAcrossCommitsAndReopens) {
  for (const uint8_t method : {0, 4}) {
    // The store's bytes are shared with the test and outlive the database object, so a round can
    // drop the database and load a new one from them.
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    DBRef db = mem_db(bytes);
    std::mt19937_64 rng(1234 + method);
    std::map<uint64_t, Bytes> model;
    BoxId id = 0;
    for (int round = 0; round < 4; ++round) {
      const std::string where = fmt::format("method {} round {}", method, round);
      {
        test_support::WriteBoxCtx w(db);
        auto& v = w.ctx();
        std::optional<BytesListCore> list;
        if (round == 0) {
          auto box = w.create_box(0);
          id = box->id();
          BytesListCfg cfg;
          cfg.compress_method = method;
          list = block_on(BytesListLoose::create(v, box, cfg)).value();
        } else {
          list = block_on(BytesListLoose::load(v, block_on(v.get_box(id)).value())).value();
          expect_matches(*list, v, model, where + " after reopen");
        }
        Editor ed = block_on(Editor::open(*list, v)).value();
        // Three sizes in ten are below 16 bytes and go inline, five are below 1200 and share
        // blocks, and two go up to 10239 bytes, which takes several pieces of 2048.
        auto size = [&] {
          const uint64_t k = rng() % 10;
          return k < 3 ? rng() % 16 : k < 8 ? rng() % 1200 : rng() % 10240;
        };
        for (int op = 0; op < 250; ++op) {
          const uint64_t what = rng() % 10;
          // About half the steps push, three in ten set and two in ten remove. An empty model
          // forces a push, since the other two need a row to pick.
          if (what < 5 || model.empty()) {
            const Bytes b = content(rng, size());
            const uint64_t want = smallest_free(model);
            auto got = block_on(ed.push(v, b));
            ASSERT_TRUE(got) << where << " op " << op << ": " << got.error().to_string();
            // The row number is compared as well as the value: a push has to fill the lowest free
            // row before it extends the list.
            ASSERT_EQ(*got, want) << where << " op " << op;
            model[want] = b;
          } else if (what < 8) {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            const Bytes b = content(rng, size());
            auto got = block_on(ed.set(v, b, it->first));
            ASSERT_TRUE(got) << where << " op " << op << ": " << got.error().to_string();
            ASSERT_TRUE(*got) << where << " op " << op;
            it->second = b;
          } else {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            auto got = block_on(ed.remove(v, it->first));
            ASSERT_TRUE(got) << where << " op " << op << ": " << got.error().to_string();
            ASSERT_TRUE(*got) << where << " op " << op;
            model.erase(it);
          }
          if (op % 50 == 49) {
            const uint64_t i = rng() % (model.rbegin()->first + 2);
            auto got = block_on(ed.get(v, i));
            ASSERT_TRUE(got) << where << " op " << op << ": " << got.error().to_string();
            const auto& g = *got;
            ASSERT_EQ(g.has_value(), model.contains(i)) << where << " op " << op;
            if (g) {
              ASSERT_TRUE(std::ranges::equal(*g, model.at(i))) << where << " op " << op;
            }
          }
        }
        // The lowest free row has no value, so this set must return false. It runs just before the
        // save, where a row made by mistake would be committed and show up after the reopen.
        ASSERT_FALSE(block_on(ed.set(v, val(1, 30), smallest_free(model))).value());
        auto saved = block_on(ed.save(v));
        ASSERT_TRUE(saved) << where << ": " << saved.error().to_string();
        if (method == 4) {
          EXPECT_LT(ed.settings().cmp_ratio, 1.0f) << "text compresses";
        }
        ASSERT_TRUE(block_on(v.apply_and_sync()));
      }
      test_support::wait_contexts_done(db);
      // Reopened from the bytes: nothing of this round is left in memory.
      db.reset();
      collection_rw_lock::reset_for_tests();
      db = test_support::load_on(std::make_unique<test_support::MemStorage>(bytes)).value();
    }
    test_support::WriteBoxCtx w(db);
    auto list = block_on(BytesListLoose::load(w.ctx(), block_on(w.ctx().get_box(id)).value()));
    expect_matches(list.value(), w.ctx(), model, fmt::format("method {} at the end", method));
  }
}

// Seeded pushes, sets and removes leave blocks with holes, compressed or not; compaction
// (the foreground form, then a run with time to finish) keeps every value under its row.
TEST_F(BytesListTest, SeededEditsThenCompactionKeepEveryValue) {
  for (const uint8_t method : {0, 4}) {
    const std::string where = fmt::format("method {}", method);
    DBRef db = mem_db();
    std::mt19937_64 rng(77 + method);
    std::map<uint64_t, Bytes> model;
    test_support::WriteBoxCtx w(db);
    auto& v = w.ctx();
    BytesListCfg cfg;
    cfg.compress_method = method;
    auto list = block_on(BytesListLoose::create(v, w.create_box(0), cfg)).value();
    {
      Editor ed = block_on(Editor::open(list, v)).value();
      auto pick = [&] {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it;
      };
      for (int op = 0; op < 600; ++op) {
        const uint64_t what = rng() % 10;
        // One value in four can be up to 2999 bytes long, the rest are 16 to 715. Nearly all are
        // too long to be inline, so the edits work on blocks, which is what compaction is about.
        const Bytes b = content(rng, rng() % 4 == 0 ? rng() % 3000 : 16 + rng() % 700);
        if (what < 6 || model.empty()) {
          model[block_on(ed.push(v, b)).value()] = b;
        } else if (what < 8) {
          auto it = pick();
          ASSERT_TRUE(block_on(ed.set(v, b, it->first)).value());
          it->second = b;
        } else {
          auto it = pick();
          ASSERT_TRUE(block_on(ed.remove(v, it->first)).value());
          model.erase(it);
        }
      }
      // 150 more removes with no pushes in between leave holes that nothing fills again, so both
      // compactions have work to do.
      for (int k = 0; k < 150 && !model.empty(); ++k) {
        auto it = pick();
        ASSERT_TRUE(block_on(ed.remove(v, it->first)).value());
        model.erase(it);
      }
      auto fg = block_on(ed.rearrange(v));
      ASSERT_TRUE(fg) << where << ": " << fg.error().to_string();
    }
    expect_matches(list, v, model, where + " after the foreground");
    auto st = block_on(bytes_list_rearrange::rearrange_task(list, v, std::chrono::hours(1)));
    ASSERT_TRUE(st) << where << ": " << st.error().to_string();
    // Matching values alone would also pass if the run did nothing. These three show that it
    // emptied blocks, moved values and ended with a smaller count.
    EXPECT_GT(st->emptied, 0u) << where;
    EXPECT_GT(st->relocated, 0u) << where;
    EXPECT_LT(st->count_after, st->count_before) << where;
    expect_matches(list, v, model, where + " after a run");
  }
}

// ---- damaged stores --------------------------------------------------------------------

// Opens the list in a context that is dropped afterwards (nothing it does stays) and uses
// every operation; each may fail with a DBErr, none may crash, hang or allocate past the cap.
DBResult<uint64_t> use_damaged(const DBRef& db, BoxId id) {
  collection_rw_lock::reset_for_tests();
  DBContextWrite ctx = block_on(db->new_write_ctx());
  DBContextWriteView v = block_on(ctx.lock());
  auto box = ORB_TRY(block_on(v.get_box(id)));
  auto list = ORB_TRY(block_on(BytesListLoose::load(v, box)));
  uint64_t n = 0;
  {
    auto it = ORB_TRY(block_on(list.val_iter(v)));
    while (ORB_TRY(block_on(it.next(v)))) ++n;
  }
  Editor ed = ORB_TRY(block_on(Editor::open(list, v)));
  // A row without a value is a fine answer here and is thrown away; only an error ends the
  // function, through ORB_TRY.
  for (uint64_t i = 0; i < 40; ++i) ORB_TRY(block_on(ed.get(v, i)));
  // The lengths run from 20 to 1370 bytes, so all of them need a block. This makes the damaged
  // free-space map and row index take part in finding room.
  for (uint8_t i = 0; i < 10; ++i) ORB_TRY(block_on(ed.push(v, val(i, 20 + i * 150))));
  for (uint64_t i = 0; i < 10; ++i) ORB_TRY(block_on(ed.set(v, val(3, 700), i * 3)));
  for (uint64_t i = 0; i < 10; ++i) ORB_TRY(block_on(ed.remove(v, i * 2)));
  ORB_TRY(block_on(ed.save(v)));
  return n;
}

TEST_F(BytesListTest, DamagedBoxesOfACommittedListGiveAResultOrAnError) {
  for (const uint8_t method : {0, 4}) {
    auto db = mem_db();
    BoxId id = 0;
    std::vector<BoxId> boxes;
    {
      test_support::WriteBoxCtx w(db);
      auto& v = w.ctx();
      auto box = w.create_box(0);
      id = box->id();
      BytesListCfg cfg;
      cfg.compress_method = method;
      auto list = block_on(BytesListLoose::create(v, box, cfg)).value();
      Editor ed = block_on(Editor::open(list, v)).value();
      std::mt19937_64 rng(99);
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(block_on(ed.push(v, content(rng, rng() % 900))));
      for (uint64_t i = 0; i < 60; i += 4) ASSERT_TRUE(block_on(ed.remove(v, i)));
      ASSERT_TRUE(block_on(ed.save(v)));
      boxes = {id, static_cast<BoxId>(ed.settings().index_box_id),
               static_cast<BoxId>(ed.settings().fmap_box_id)};
    }
    test_support::wait_contexts_done(db);
    // Undamaged baseline: 60 pushes less the 15 rows 0, 4, ..., 56 leave 45 values. It shows that
    // the steps themselves cause no error, so later refusals come from the damage.
    ASSERT_EQ(use_damaged(db, id).value(), 45u);
    test_support::wait_contexts_done(db);
    std::vector<Bytes> orig;
    for (const BoxId b : boxes) orig.push_back(test_support::read_box(db, b).value());
    std::mt19937_64 rng(17 + method);
    int refused = 0;
    for (int n = 0; n < 240; ++n) {
      // Takes the three boxes in turn. The first 141 passes go through bytes 0 to 46 of each box,
      // since 141 = 3 x 47; after that the positions are random.
      const size_t which = static_cast<size_t>(n % 3);
      const Bytes& o = orig[which];
      // The records first, then a seeded sample of every box.
      const uint64_t pos = n < 141 ? static_cast<uint64_t>(n / 3) : rng() % o.size();
      // The mask is between 1 and 255 and never 0, so the byte really changes in every pass.
      const auto bad = static_cast<uint8_t>(o[pos] ^ (1 + rng() % 255));
      ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(boxes[which], pos, {bad})},
                                       test_support::TxEnd::Commit));
      test_support::wait_contexts_done(db);
      {
        // Limits allocation to 64 MiB while the damaged list is in use, so that a length or count
        // read from a bad byte can't turn into a huge buffer unnoticed.
        test_support::AllocCap cap(64u << 20);
        refused += use_damaged(db, id).has_value() ? 0 : 1;
      }
      test_support::wait_contexts_done(db);
      ASSERT_TRUE(test_support::run_tx(db, {test_support::write_op(boxes[which], pos, {o[pos]})},
                                       test_support::TxEnd::Commit));
      test_support::wait_contexts_done(db);
    }
    // Not every damaged byte can be noticed: one inside a value just gives another value. The test
    // therefore asks for more than 20 refusals out of 240, enough to show that the damage reaches
    // the checks.
    EXPECT_GT(refused, 20) << method;
  }
}

}  // namespace
}  // namespace orbdb
