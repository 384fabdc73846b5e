#include <gtest/gtest.h>

#include <map>
#include <random>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/test_support/mem_storage.h"

namespace orbdb {
namespace {

using Move = DBStorageSingle::ChunkMove;
using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

constexpr uint32_t kHead = 1024;

ChunkEntry free_at(uint8_t shift, uint64_t pos) {
  return {shift, kNoNext, pos | kFreeFlag};
}
ChunkEntry used_at(uint8_t shift, uint64_t pos) {
  return {shift, kNoNext, pos};
}

std::vector<uint64_t> box_positions(const OrderedBoxSet& s) {
  std::vector<uint64_t> out;
  for (const auto& [pos, idx] : s) out.push_back(pos);
  return out;
}

std::vector<uint64_t> run(uint64_t from, uint64_t step, int n) {
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(from + step * static_cast<uint64_t>(i));
  return out;
}

// A manager over `table` (on disk, so every change is journaled), its chunk area ending at
// `end`, in memory.
DBStorageSingle crafted(const std::vector<ChunkEntry>& table, uint64_t end,
                        const SharedBytes& bytes = std::make_shared<std::vector<uint8_t>>()) {
  SSingleHeadPtrs p;
  p.table_bytes = static_cast<uint32_t>(table.size() * kEntrySize);
  p.head_size = kHead;
  p.data_size = end - kHead;
  auto sm = test_support::storage_with_table(std::make_unique<test_support::MemStorage>(bytes),
                                             table, p, end);
  EXPECT_TRUE(sm) << sm.error().to_string();
  return std::move(sm).value();
}

// Writes the table as a flush would and loads the bytes again: what a restart sees.
DBStorageSingle persisted(DBStorageSingle& sm, const SharedBytes& bytes) {
  sm.write_table();
  auto again =
      DBStorageSingle::load(std::make_unique<test_support::MemStorage>(bytes), sm.head_ptrs(), 0.5);
  EXPECT_TRUE(again) << again.error().to_string();
  return std::move(again).value();
}

std::vector<ChunkEntry> with(std::vector<ChunkEntry> a, const std::vector<ChunkEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<ChunkEntry> frees(uint8_t shift, const std::vector<uint64_t>& at) {
  std::vector<ChunkEntry> out;
  for (uint64_t p : at) out.push_back(free_at(shift, p));
  return out;
}

// Free chunks that exactly tile an aligned chunk of the next class become that chunk,
// repeatedly from the top down; a run with a hole, or one that is not aligned, stays.
TEST(StorageRearrangeTest, MergeCoalescesExactAlignedRuns) {
  const struct {
    const char* name;
    std::vector<ChunkEntry> table;
    uint64_t end;
    std::map<uint8_t, std::vector<uint64_t>> want;  // free positions by class
  } cases[] = {
      {"eight 64s tiling an aligned 512",
       with({used_at(9, 1024)}, frees(6, run(1536, 64, 8))),
       2048,
       {{0, {}}, {1, {1536}}}},
      {"seven 64s, the first in use",
       with({used_at(9, 1024), used_at(6, 1536)}, frees(6, run(1600, 64, 7))),
       2048,
       {{0, run(1600, 64, 7)}, {1, {}}}},
      {"seven 64s, the last in use",
       with({used_at(9, 1024), used_at(6, 1984)}, frees(6, run(1536, 64, 7))),
       2048,
       {{0, run(1536, 64, 7)}, {1, {}}}},
      {"eight 64s across a 512 boundary",
       with({used_at(6, 1024), used_at(6, 1600)}, frees(6, run(1088, 64, 8))),
       2048,
       {{0, run(1088, 64, 8)}, {1, {}}}},
      {"eight 64s and seven 512s tiling an aligned 4 KiB",
       with(with({used_at(9, 1024)}, frees(6, run(4096, 64, 8))), frees(9, run(4608, 512, 7))),
       8192,
       {{0, {}}, {1, {}}, {2, {4096}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    DBStorageSingle sm = crafted(c.table, c.end, bytes);
    ASSERT_TRUE(sm.merge_free_chunks());
    size_t free_count = 0;
    for (const auto& [cls, want] : c.want) {
      EXPECT_EQ(box_positions(sm.free_set(cls)), want) << "class " << int{cls};
      free_count += want.size();
    }
    size_t frees_before = 0;
    for (const ChunkEntry& e : c.table) frees_before += e.is_free();
    // Every merged entry but the lowest became a spare.
    EXPECT_EQ(sm.free_set(kSpareClass).size(), frees_before - free_count);
    const DBStorageSingle again = persisted(sm, bytes);
    for (uint8_t cls = 0; cls <= kSpareClass; ++cls) {
      EXPECT_EQ(box_positions(again.free_set(cls)), box_positions(sm.free_set(cls)));
    }
  }
}

// Free chunks past the last chunk in use (its end rounded up to its class) are cut from
// the chunk area; the file keeps its length, and the space comes back with the next growth.
TEST(StorageRearrangeTest, FreeTailIsCutAndTheFileKeepsItsLength) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  // In use [1024, 1088): the end rounds up to 1536, so the 64s stay and the 512s go.
  DBStorageSingle sm = crafted(
      with(with({used_at(6, 1024)}, frees(6, run(1088, 64, 7))), frees(9, run(1536, 512, 3))), 3072,
      bytes);
  EXPECT_EQ(sm.truncate_free_tail().value(), 1536u);
  EXPECT_EQ(sm.head_ptrs().data_size, 512u);
  EXPECT_EQ(sm.managed_size(), 1536u);
  EXPECT_EQ(bytes->size(), 3072u);
  EXPECT_EQ(box_positions(sm.free_set(0)), run(1088, 64, 7));
  EXPECT_TRUE(sm.free_set(1).empty());
  EXPECT_EQ(sm.free_set(kSpareClass).size(), 3u);
  EXPECT_EQ(sm.entry_journal().size(), 3u);
  // The next growth starts at the new end and reuses the spare entries.
  auto parts = sm.alloc(4096).value();
  EXPECT_EQ(parts.parts().front().first % 4096, 0u);
  EXPECT_GE(parts.parts().front().first, 1536u);
  EXPECT_TRUE(sm.free_set(kSpareClass).size() < 3u);
}

// Moves are planned for the chunks in use from the highest down, each into the lowest free
// chunk of its class below it, else carved from the top of the lowest larger free chunk
// below it. Nothing moves up.
TEST(StorageRearrangeTest, PlannedMovesGoDownOnly) {
  {
    // Two chunks in use above one free 64: only the higher moves.
    DBStorageSingle sm = crafted({free_at(6, 1024), used_at(6, 1088), used_at(6, 1152)}, 1216);
    EXPECT_EQ(sm.plan_moves(), (std::vector<Move>{{2, 0}}));
  }
  {
    // A free 512 lower still: the lower one moves to its top, the rest stays free in 64s.
    DBStorageSingle sm =
        crafted({free_at(9, 1024), free_at(6, 1536), used_at(6, 1600), used_at(6, 1664)}, 1728);
    EXPECT_EQ(sm.plan_moves(), (std::vector<Move>{{3, 1}, {2, 0}}));
    EXPECT_EQ(sm.table()[0], free_at(6, 1472));
    EXPECT_EQ(box_positions(sm.free_set(0)), run(1024, 64, 9));
    EXPECT_TRUE(sm.free_set(1).empty());
  }
  {
    // Free space above a chunk in use is never a target.
    DBStorageSingle sm = crafted({used_at(6, 1024), free_at(6, 1088), free_at(9, 1536)}, 2048);
    EXPECT_TRUE(sm.plan_moves().empty());
  }
}

// A move copies the chunk's bytes, gives its entry the new position and holds the old space
// (under the target's entry) until the next flush; the budget stops the moves that follow.
TEST(StorageRearrangeTest, CarriedMovesCopyAndHoldTheOldSpace) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  DBStorageSingle sm = crafted(
      {free_at(9, 1024), free_at(6, 1536), used_at(6, 1600), used_at(6, 1664)}, 1728, bytes);
  const std::vector<uint8_t> high(64, 0xAB), low(64, 0xCD);
  sm.unit().write(1664, high);
  sm.unit().write(1600, low);
  const auto plan = sm.plan_moves();
  ASSERT_EQ(plan.size(), 2u);
  uint64_t budget = 10;  // not spent before the first move: that one goes, the second not
  std::vector<MovedChunk> moved;
  EXPECT_EQ(sm.carry_moves(plan, budget, moved).value(), 64u);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(moved, (std::vector<MovedChunk>{{3, 1664}}));
  EXPECT_EQ(sm.table()[3], used_at(6, 1536));
  EXPECT_EQ(sm.table()[1], free_at(6, 1664));
  EXPECT_TRUE(sm.held().contains(1664, 1));
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin() + 1536, bytes->begin() + 1600), high);
  EXPECT_EQ(sm.table()[2], used_at(6, 1600));
  EXPECT_EQ(sm.sweep_result(1728).held, true);
  // Held space waits for a flush: no further step runs before it.
  EXPECT_EQ(sm.truncate_free_tail().error().to_string(), "Err: must sync before rearrange");
  EXPECT_FALSE(sm.merge_free_chunks());
  sm.release_held();
  EXPECT_TRUE(sm.check_no_held());
  sm.set_backup_pos(4096);
  EXPECT_FALSE(sm.check_no_held());
}

// Whole sweeps over a file of many boxes, most of them removed: every box keeps its bytes,
// no chunk moves up, nothing overlaps after a restart, and the managed size falls.
TEST(StorageRearrangeTest, SweepsKeepEveryBoxAndShrinkTheFile) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  auto sm = DBStorageSingle::create(std::make_unique<test_support::MemStorage>(bytes), 0.5);
  std::mt19937_64 rng(77);
  struct Box {
    BoxParts parts;
    std::vector<uint8_t> data;
  };
  std::vector<Box> boxes;
  for (int i = 0; i < 60; ++i) {
    const uint64_t size = 1 + rng() % (i % 10 == 0 ? 40000 : 3000);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    BoxParts parts = sm.alloc(size).value();
    sm.write(parts, 0, data);
    boxes.push_back({std::move(parts), std::move(data)});
  }
  // As a flush would: the new entries and their space become the file's.
  std::vector<MovedChunk> head_moved;
  ASSERT_TRUE(sm.ensure_table_room(head_moved));
  for (Box& b : boxes) b.parts = sm.parts_of(b.parts.first_index()).value();
  sm.write_table();
  std::vector<Box> kept;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (rng() % 10 < 7) {
      ASSERT_TRUE(sm.release_chain(boxes[i].parts.first_index()));
    } else {
      kept.push_back(boxes[i]);
    }
  }
  sm.release_held();
  sm.write_table();

  const uint64_t file_len = bytes->size();
  const uint64_t before = sm.managed_size();
  uint64_t moved_bytes = 0;
  for (int sweep = 0; sweep < 3; ++sweep) {
    ASSERT_TRUE(sm.truncate_free_tail());
    ASSERT_TRUE(sm.merge_free_chunks());
    const auto plan = sm.plan_moves();
    for (const Move& m : plan) {
      EXPECT_LT(sm.table()[m.target].position(), sm.table()[m.idx].position());
    }
    uint64_t budget = ~0ull;
    std::vector<MovedChunk> moved;
    moved_bytes += sm.carry_moves(plan, budget, moved).value();
    sm.release_held();
    ASSERT_TRUE(sm.ensure_table_room(moved));
    sm.write_table();
  }
  EXPECT_GT(moved_bytes, 0u);
  EXPECT_LT(sm.managed_size(), before);
  EXPECT_EQ(bytes->size(), file_len);
  auto again =
      DBStorageSingle::load(std::make_unique<test_support::MemStorage>(bytes), sm.head_ptrs(), 0.5);
  ASSERT_TRUE(again) << again.error().to_string();
  for (const Box& b : kept) {
    const BoxParts parts = again->parts_of(b.parts.first_index()).value();
    std::vector<uint8_t> got(b.data.size());
    ASSERT_TRUE(again->read(parts, 0, got));
    EXPECT_EQ(got, b.data);
    for (const auto& [pos, idx] : parts.parts()) EXPECT_LT(pos, again->managed_size());
  }
}

}  // namespace
}  // namespace orbdb
