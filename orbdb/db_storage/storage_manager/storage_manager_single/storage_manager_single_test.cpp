/*
 * Checks the single-file storage manager by exact chunk positions, table entries and journal
 * bytes, on files in temporary directories. A box is a chain of table entries: alloc and resize
 * take chunks from the free sets or grow the file, and chunks that a resize gives up wait in a
 * held set. The tests play a flush by hand, release_held and then write_table, after which load
 * rebuilds chains and free sets from the table. Entries already on disk are journaled with their
 * old value before they change, and ensure_table_room moves chunks away when the table outgrows
 * the head region.
 */
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"

#include <gtest/gtest.h>

#include <numeric>

#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb {
namespace {

using test_support::TempDir;
using RangePairs = std::vector<std::pair<uint64_t, uint32_t>>;

// Drops the table index and keeps the set's own order, so comparing with an ascending list also
// checks that the set is ordered by position.
std::vector<uint64_t> positions(const OrderedBoxSet& s) {
  std::vector<uint64_t> out;
  for (const auto& [pos, idx] : s) out.push_back(pos);
  return out;
}

// The bytes count up from the seed and wrap after 255: pattern(700, 3) holds 255 at index 252 and
// 0 at index 253.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

class StorageSingleTest : public ::testing::Test {
 protected:
  // Each call opens the same path, which lets a second manager read what an earlier one wrote. The
  // earlier one should be gone by then.
  std::unique_ptr<StorageUnit> unit() { return test_support::file_unit(dir_.file("db")); }
  DBStorageSingle fresh() { return DBStorageSingle::create(unit(), 0.5); }

  // A file with the given table at 105, head pointers as given, of length file_len.
  DBResult<DBStorageSingle> crafted(const std::vector<ChunkEntry>& table, SSingleHeadPtrs p,
                                    uint64_t file_len) {
    return test_support::storage_with_table(unit(), table, p, file_len);
  }

  TempDir dir_;
};

// The shift grows in steps of 3 and a class starts where one chunk of it is filled, so below the
// top class a box needs at most 8 chunks: 511 bytes take 8 of 64, 512 bytes take 1 of 512. From 2
// MiB on the class stays the same and only the chunk count grows. Size 0 has shift 0 and a class
// of its own.
TEST(ChunkClassTest, ClassOfSizes) {
  const struct {
    uint64_t size;
    ChunkClass c;
  } cases[] = {{0, {0, 6}},     {1, {6, 0}},        {64, {6, 0}},       {127, {6, 0}},
               {128, {6, 0}},   {511, {6, 0}},      {512, {9, 1}},      {4095, {9, 1}},
               {4096, {12, 2}}, {2097151, {18, 4}}, {2097152, {21, 5}}, {1ull << 30, {21, 5}},
               {~0ull, {21, 5}}};
  for (const auto& c : cases) EXPECT_EQ(chunk_class_of(c.size), c.c) << c.size;
}

// A new box gets no headroom, just the size rounded up to whole chunks: 100 bytes give 2 of 64, 5
// MiB give 3 of 2 MiB. Each case has its own file, so no free chunks are left over from the one
// before.
TEST_F(StorageSingleTest, NewBoxesTakeChunksOfTheirClass) {
  const struct {
    uint64_t size;
    size_t chunks;
    uint8_t shift;
  } cases[] = {{100, 2, 6}, {511, 8, 6}, {512, 1, 9}, {5u << 20, 3, 21}};
  for (const auto& c : cases) {
    TempDir dir;
    auto sm = DBStorageSingle::create(test_support::file_unit(dir.file("db")), 0.5);
    auto parts = sm.alloc(c.size);
    ASSERT_TRUE(parts) << parts.error().to_string();
    EXPECT_EQ(parts->parts().size(), c.chunks) << c.size;
    EXPECT_EQ(parts->shift(), c.shift);
    EXPECT_EQ(parts->capacity(), c.chunks << c.shift);
    for (const auto& [pos, idx] : parts->parts()) {
      EXPECT_GE(pos, sm.head_ptrs().head_size);
      EXPECT_FALSE(sm.table()[idx].is_free());
    }
  }
}

TEST_F(StorageSingleTest, FirstAllocationSizesHeadAndFile) {
  auto sm = fresh();
  auto parts = sm.alloc(64);
  ASSERT_TRUE(parts);
  EXPECT_EQ(sm.head_ptrs().head_size, 1024u);
  EXPECT_EQ(sm.head_ptrs().data_size, 512u);
  EXPECT_EQ(sm.unit().len(), 1536u);
  EXPECT_EQ(parts->parts(), (RangePairs{{1024, 0}}));
  // The rest of [1024, 1536) is free 64-byte chunks.
  EXPECT_EQ(positions(sm.free_set(0)),
            (std::vector<uint64_t>{1088, 1152, 1216, 1280, 1344, 1408, 1472}));
}

TEST_F(StorageSingleTest, FreeRangeCutsFromTheEnd) {
  auto sm = fresh();
  sm.free_range(1024, 1536);
  EXPECT_EQ(positions(sm.free_set(1)), std::vector<uint64_t>{1024});
  auto sm2 = DBStorageSingle::create(test_support::file_unit(dir_.file("db2")), 0.5);
  // The range is 576 bytes long. The 512-byte chunk is cut so that it ends at 1600 and starts at
  // 1088, and the 64 bytes left over lie at the front. Large chunks are therefore aligned to 64,
  // not to their own size.
  sm2.free_range(1024, 1600);
  EXPECT_EQ(positions(sm2.free_set(1)), std::vector<uint64_t>{1088});
  EXPECT_EQ(positions(sm2.free_set(0)), std::vector<uint64_t>{1024});
}

// With only a free 4 KiB chunk at P, three 64-byte chunks are carved from its start and the
// rest returns as free chunks cut from the end.
TEST_F(StorageSingleTest, SplitTakesOnlyWhatTheRequestNeeds) {
  constexpr uint64_t P = 1024;
  SSingleHeadPtrs p;
  p.table_bytes = 13;
  p.head_size = 1024;
  p.data_size = 4096;
  auto sm = crafted({ChunkEntry{12, kNoNext, P | kFreeFlag}}, p, 5120);
  ASSERT_TRUE(sm) << sm.error().to_string();
  auto parts = sm->alloc(192);
  ASSERT_TRUE(parts);
  // The split chunk's entry, index 0, goes on as the first piece; the other pieces get new entries
  // behind it.
  EXPECT_EQ(parts->parts(), (RangePairs{{P, 0}, {P + 64, 1}, {P + 128, 2}}));
  // After the three chunks, 3904 bytes remain: seven chunks of 512 fill the range from 1536 to
  // 5120, and five of 64 fill the 320 bytes before it.
  std::vector<uint64_t> big, small;
  for (int i = 0; i < 7; ++i) big.push_back(P + 512 + 512 * i);
  for (int i = 0; i < 5; ++i) small.push_back(P + 192 + 64 * i);
  EXPECT_EQ(positions(sm->free_set(1)), big);
  EXPECT_EQ(positions(sm->free_set(0)), small);
  EXPECT_EQ(sm->unit().len(), 5120u);  // no growth
}

TEST_F(StorageSingleTest, ResizeWithinAndAcrossClasses) {
  auto sm = fresh();
  auto box = sm.alloc(100).value();
  const uint32_t first = box.first_index();
  const auto data = pattern(100, 1);
  sm.write(box, 0, data);

  // Shrink within the class: the second chunk is held, the chain ends at the first.
  auto shrunk = sm.resize(box, box.capacity(), 60).value();
  EXPECT_EQ(shrunk.parts().size(), 1u);
  EXPECT_EQ(sm.table()[first].next, kNoNext);
  // The chunk must stay out of the free sets until the flush, because the table on disk still
  // names it and its bytes are needed if the change is undone.
  EXPECT_TRUE(sm.held().contains(box.parts()[1].first, box.parts()[1].second));

  // Growth within the class leaves headroom: ceil((300 + 75) / 64) = 6 chunks.
  auto grown = sm.resize(shrunk, shrunk.capacity(), 300).value();
  EXPECT_EQ(grown.parts().size(), 6u);
  EXPECT_EQ(grown.first_index(), first);
  // The held chunk is not reused before a flush releases it.
  for (const auto& pr : grown.parts()) EXPECT_NE(pr, box.parts()[1]);

  // A class change: 2 chunks of 512 B, the bytes copied, the old chunks held, same index.
  const auto held_before = sm.held().size();
  auto moved = sm.resize(grown, grown.capacity(), 600).value();
  EXPECT_EQ(moved.shift(), 9);
  EXPECT_EQ(moved.parts().size(), 2u);
  EXPECT_EQ(moved.first_index(), first);
  EXPECT_EQ(sm.held().size(), held_before + 6);
  // Only 60 bytes are compared: the shrink to 60 gave up the rest of the content, while these must
  // survive both the growth and the copy into larger chunks.
  std::vector<uint8_t> back(60);
  ASSERT_TRUE(sm.read(moved, 0, back));
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 60));
  EXPECT_EQ(sm.parts_of(first).value(), moved);
}

// A box of length zero keeps its table entry, with no position and no capacity, so its first index
// stays valid and a later growth starts from it. Here 700 bytes come back as two chunks of 512.
TEST_F(StorageSingleTest, ResizeToZeroAndBack) {
  auto sm = fresh();
  auto box = sm.alloc(100).value();
  const uint32_t first = box.first_index();
  auto empty = sm.resize(box, box.capacity(), 0).value();
  EXPECT_EQ(empty.shift(), 0);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_EQ(empty.parts(), (RangePairs{{kNoPos, first}}));
  EXPECT_EQ(sm.resize(empty, empty.capacity(), 0).value(), empty);
  auto again = sm.resize(empty, empty.capacity(), 700).value();
  EXPECT_EQ(again.first_index(), first);
  EXPECT_EQ(again.capacity(), 1024u);
  auto zero = sm.alloc(0).value();
  EXPECT_EQ(zero.capacity(), 0u);
  // An empty box must not carry the free flag, or its entry would count as available and could not
  // be looked up.
  EXPECT_FALSE(sm.table()[zero.first_index()].is_free());
}

TEST_F(StorageSingleTest, JournalKeepsFirstOldValueOfEntriesOnDiskOnly) {
  auto sm = fresh();
  auto box = sm.alloc(200).value();  // 4 chunks
  sm.release_held();
  // From here on the entries are on disk, which is what makes later changes to them worth
  // journaling.
  sm.write_table();
  EXPECT_FALSE(sm.has_pending_changes());
  const uint32_t last = box.parts().back().second;
  const ChunkEntry before = sm.table()[last];
  auto b1 = sm.resize(box, box.capacity(), 150).value();  // drops the last chunk
  auto b2 = sm.resize(b1, b1.capacity(), 100).value();    // and the next
  (void)b2;
  // The first resize goes from 4 chunks to 3 and changes this entry; the second goes to 2. The
  // journal must still hold the value from the last table write, since an undo has to restore that
  // and not a state in between.
  EXPECT_EQ(sm.entry_journal().at(last), before);
  EXPECT_TRUE(sm.has_pending_changes());
  // A new entry (appended after the flush) is never journaled.
  auto fresh_box = sm.alloc(0).value();
  // Asking for it directly does nothing: the table in the file has no such entry, so there is no
  // old value to restore.
  sm.journal_entry(fresh_box.first_index());
  EXPECT_FALSE(sm.entry_journal().contains(fresh_box.first_index()));
}

TEST_F(StorageSingleTest, TableRoundTripsThroughTheFile) {
  SSingleHeadPtrs ptrs;
  std::vector<ChunkEntry> table;
  std::vector<BoxParts> boxes;
  {
    auto sm = fresh();
    for (uint64_t size : {10, 700, 0, 5000}) boxes.push_back(sm.alloc(size).value());
    // The change of class gives up two 512-byte chunks, so the table that is written also contains
    // released chunks.
    boxes[1] = sm.resize(boxes[1], boxes[1].capacity(), 20).value();
    sm.release_held();
    sm.write_table();
    ASSERT_TRUE(sm.unit().sync());
    // These pointers are copied out because load gets them from its caller; the test writes no
    // head block that could supply them.
    ptrs = sm.persisted_ptrs();
    table = sm.table();
  }
  auto sm = DBStorageSingle::load(unit(), ptrs, 0.5);
  ASSERT_TRUE(sm) << sm.error().to_string();
  EXPECT_EQ(sm->table(), table);
  for (const auto& b : boxes) EXPECT_EQ(sm->parts_of(b.first_index()).value(), b);
  size_t free_entries = 0;
  // The loop includes the spare class, so entries without a chunk are counted too. The totals
  // agree only if load puts the free entries back into the sets without loss or repetition.
  for (uint8_t c = 0; c <= kSpareClass; ++c) free_entries += sm->free_set(c).size();
  EXPECT_EQ(free_entries,
            std::count_if(table.begin(), table.end(), [](const auto& e) { return e.is_free(); }));
}

// Everything the manager takes from the file is checked before use.
TEST_F(StorageSingleTest, DamagedHeadsAndTablesAreDataErrors) {
  // The sound layout: two 13-byte records, a head region up to 1024 and data up to the file's end
  // at 2048. The cases depart from it: 80 records from 105 end at 1145, past the head region, and
  // a 512-byte chunk at 1600 ends at 2112, past the file.
  SSingleHeadPtrs good;
  good.table_bytes = 2 * 13;
  good.head_size = 1024;
  good.data_size = 1024;
  const ChunkEntry used{6, kNoNext, 1024};
  const ChunkEntry spare = ChunkEntry::spare();
  const struct {
    const char* why;
    std::vector<ChunkEntry> table;
    SSingleHeadPtrs p;
    uint64_t file_len = 2048;
  } cases[] = {
      {"head region past the file",
       {used, spare},
       [&] {
         auto p = good;
         p.head_size = 4096;
         return p;
       }()},
      {"chunk area past the file",
       {used, spare},
       [&] {
         auto p = good;
         p.data_size = 589299712;
         return p;
       }()},
      {"table past the head region",
       {used, spare},
       [&] {
         auto p = good;
         p.table_bytes = 13 * 80;
         return p;
       }()},
      {"table bytes not whole records",
       {used, spare},
       [&] {
         auto p = good;
         p.table_bytes = 25;
         return p;
       }()},
      {"table start inside the fixed head",
       {used, spare},
       [&] {
         auto p = good;
         p.table_start = 40;
         return p;
       }()},
      {"unknown shift", {ChunkEntry{7, kNoNext, 1024}, spare}, good},
      {"position not a multiple of 64", {ChunkEntry{6, kNoNext, 1030}, spare}, good},
      {"chunk inside the head region", {ChunkEntry{6, kNoNext, 512}, spare}, good},
      {"chunk past the file end", {ChunkEntry{9, kNoNext, 1600}, spare}, good},
      {"next past the table", {ChunkEntry{6, 5, 1024}, spare}, good},
      {"chain cycle", {ChunkEntry{6, 1, 1024}, ChunkEntry{6, 0, 1088}}, good},
      {"link into a free chunk",
       {ChunkEntry{6, 1, 1024}, ChunkEntry{6, kNoNext, 1088 | kFreeFlag}},
       good},
      {"two chains join",
       {ChunkEntry{6, 1, 1024}, ChunkEntry{6, kNoNext, 1088}, ChunkEntry{6, 1, 1152}},
       [&] {
         auto p = good;
         p.table_bytes = 39;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    auto sm = crafted(c.table, c.p, c.file_len);
    ASSERT_FALSE(sm) << c.why;
    EXPECT_EQ(sm.error().kind(), DBErr::Kind::DBDataErr) << c.why << ": " << sm.error().to_string();
  }
  // The undamaged layout must load, which shows that the cases above fail because of their damage
  // and not because of the way the file is built.
  auto ok = crafted({used, spare}, good, 2048);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->parts_of(9).error().kind(), DBErr::Kind::DBDataErr);  // past the table
  EXPECT_EQ(ok->parts_of(1).error().kind(), DBErr::Kind::DBDataErr);  // a spare entry
}

TEST_F(StorageSingleTest, BackupAreas) {
  auto sm = fresh();
  auto [area, cls] = sm.alloc_backup(1000).value();
  EXPECT_EQ(area, 0);
  EXPECT_EQ(cls, 1);
  ASSERT_EQ(sm.bak_list()[0].positions.size(), 2u);
  EXPECT_EQ(sm.held().size(), 2u);
  for (uint64_t pos : sm.bak_list()[0].positions) {
    // Backup chunks are flagged free in the table yet sit in the held set, so no box can take them
    // before the next release.
    for (const auto& [p, idx] : sm.held()) {
      if (p == pos) {
        EXPECT_TRUE(sm.table()[idx].is_free());  // backup chunks keep the flag
      }
    }
  }
  const auto data = pattern(700, 3);
  // The write covers bytes 100 to 800 of the area and so crosses a chunk border: 412 bytes go to
  // the first chunk and 288 to the second.
  sm.write_backup(area, 100, data);
  std::vector<uint8_t> back(700);
  sm.read_backup(area, 100, back);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(sm.has_pending_changes());
  // This brings the count to 255 areas, the limit; the next request is refused as a logic error,
  // since the caller and not the file is at fault.
  for (int i = 1; i < 255; ++i) ASSERT_TRUE(sm.alloc_backup(64));
  auto full = sm.alloc_backup(64);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), DBErr::Kind::LogicErr);
}

// 70 entries fit between 105 and 1024; the 71st makes the head region grow to 1536 and every
// chunk below it move, keeping its bytes.
TEST_F(StorageSingleTest, EnsureTableRoomMovesChunksOutOfTheHead) {
  auto sm = fresh();
  auto box = sm.alloc(64).value();
  const auto data = pattern(64, 7);
  sm.write(box, 0, data);
  while (sm.table().size() < 70) (void)sm.alloc(0);
  std::vector<MovedChunk> moved;
  // 105 + 13 * 70 = 1015 still fits below 1024, so nothing moves. With 71 entries the table would
  // end at 1028.
  ASSERT_TRUE(sm.ensure_table_room(moved));
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(sm.head_ptrs().head_size, 1024u);
  (void)sm.alloc(0);
  ASSERT_EQ(sm.table().size(), 71u);
  ASSERT_TRUE(sm.ensure_table_room(moved));
  EXPECT_EQ(sm.head_ptrs().head_size, 1536u);
  // The report gives the entry's index and the position the chunk had before the move.
  EXPECT_EQ(moved, (std::vector<MovedChunk>{{box.first_index(), 1024}}));
  EXPECT_GE(sm.head_ptrs().head_size - sm.head_ptrs().table_start, 13 * sm.table().size());
  for (const auto& e : sm.table()) {
    // Spare entries and empty boxes have shift 0 and no position to check.
    if (e.shift != 0) {
      EXPECT_GE(e.position(), 1536u);
    }
  }
  for (uint8_t c = 0; c < kChunkClasses; ++c) {
    for (uint64_t pos : positions(sm.free_set(c))) EXPECT_GE(pos, 1536u);
  }
  // The parts must be looked up again: the earlier value still holds the old position, which now
  // lies in the head region.
  auto now = sm.parts_of(box.first_index()).value();
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(sm.read(now, 0, back));
  EXPECT_EQ(back, data);
  sm.release_held();
  sm.write_table();  // fits
}

TEST_F(StorageSingleTest, EnsureTableRoomNeverEndsInsideAChunk) {
  SSingleHeadPtrs p;
  p.head_size = 1024;
  p.data_size = 4096;
  std::vector<ChunkEntry> table{ChunkEntry{12, kNoNext, 1024}};
  table.resize(70, ChunkEntry::spare());
  p.table_bytes = 13 * 70;
  auto sm = crafted(table, p, 5120);
  ASSERT_TRUE(sm) << sm.error().to_string();
  while (sm->table().size() < 71) (void)sm->alloc(0);
  const auto data = pattern(4096, 9);
  auto box = sm->parts_of(0).value();
  sm->write(box, 0, data);
  std::vector<MovedChunk> moved;
  ASSERT_TRUE(sm->ensure_table_room(moved));
  // Growing to 1536 would end inside the chunk at 1024 to 5120, so the region grows to the chunk's
  // end. That is also the end of the file, so the chunk's new place lies beyond the old length.
  EXPECT_EQ(sm->head_ptrs().head_size, 5120u);
  auto now = sm->parts_of(0).value();
  EXPECT_GE(now.parts()[0].first, 5120u);
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(sm->read(now, 0, back));
  EXPECT_EQ(back, data);
}

// The first box lies at 1024 and the second at 1088. While 1024 is held the third box has to go
// elsewhere, and once it is released it is the lowest free position and is taken first.
TEST_F(StorageSingleTest, ReleasedChunksBecomeFreeAfterRelease) {
  auto sm = fresh();
  auto a = sm.alloc(64).value();
  auto b = sm.alloc(64).value();
  (void)b;
  auto gone = sm.resize(a, a.capacity(), 0).value();  // a's chunk goes to the held set
  (void)gone;
  auto c = sm.alloc(64).value();
  EXPECT_NE(c.parts()[0].first, a.parts()[0].first);
  sm.release_held();
  EXPECT_TRUE(sm.held().empty());
  auto d = sm.alloc(64).value();
  EXPECT_EQ(d.parts()[0].first, a.parts()[0].first);  // lowest free position again
}

TEST_F(StorageSingleTest, JournalCompactForms) {
  auto sm = fresh();
  std::vector<uint8_t> buf;
  sm.append_journal_head(buf);
  // A single 0 byte says that the head pointers have not changed; a 1 is followed by the persisted
  // ones, the values an undo needs. The cursor below starts at 1 to skip this byte.
  EXPECT_EQ(buf, std::vector<uint8_t>{0});
  auto box = sm.alloc(200).value();
  sm.release_held();
  sm.write_table();
  const auto persisted = sm.persisted_ptrs();
  (void)sm.resize(box, box.capacity(), 100);  // journals the last three chunks' neighbours
  (void)sm.alloc(1 << 20);                    // grows the file: the head pointers change
  buf.clear();
  sm.append_journal_head(buf);
  orblib::ReadCursor cur{buf, 1};
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(orblib::read_self_compressed<SSingleHeadPtrs>(cur).value(), persisted);
  EXPECT_EQ(cur.pos, buf.size());

  buf.clear();
  sm.append_journal_entries(buf);
  cur = orblib::ReadCursor{buf};
  size_t n = 0;
  // The entries have no count in front: each is a varint index followed by the compressed old
  // entry, and the reader goes on to the end of the buffer.
  while (cur.pos < buf.size()) {
    const uint32_t idx = static_cast<uint32_t>(orblib::varint::read_u64(cur.rest()).value().value);
    cur.pos += orblib::varint::len_u64(idx);
    EXPECT_EQ(orblib::read_self_compressed<ChunkEntry>(cur).value(), sm.entry_journal().at(idx));
    ++n;
  }
  EXPECT_EQ(n, sm.entry_journal().size());

  (void)sm.alloc_backup(100);
  buf.clear();
  sm.append_bak_list(buf);
  const uint64_t pos = sm.bak_list()[0].positions[0];
  // One area of shift 6 with two chunks, as 100 bytes need two of 64, then the chunk positions as
  // varints.
  std::vector<uint8_t> want{1, 6, 2};
  orblib::varint::append_u64(want, pos);
  orblib::varint::append_u64(want, sm.bak_list()[0].positions[1]);
  EXPECT_EQ(buf, want);
}

TEST(StorageSingleDeathTest, RangesPastThePartsAreBrokenInvariants) {
  TempDir dir;
  auto sm = DBStorageSingle::create(test_support::file_unit(dir.file("db")), 0.5);
  auto box = sm.alloc(100).value();
  std::vector<uint8_t> buf(10);
  // The box has 2 chunks, 128 bytes, and the read would end at 130. The limit is the capacity, not
  // the 100 bytes asked for, and passing it ends the process instead of returning an error.
  EXPECT_DEATH((void)sm.read(box, 120, buf), "past the parts' capacity");
}

}  // namespace
}  // namespace orbdb
