#include "orbdb/db_cache/db_cache_write/cache_backup.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"
#include "orblib/common/try.h"
#include "orblib/serialize/self_compress_data.h"
#include "orblib/serialize/varint.h"

namespace orbdb {
namespace {

using test_support::TempDir;

// The restores as the open makes them: planned, then written.
DBResult<void> restore_cache_backup(DBStorageSingle& sm, std::span<const uint8_t> record) {
  RecoveryPlan plan;
  ORB_TRY(plan_cache_restore(sm, record, plan));
  plan.apply(sm.unit());
  return {};
}

DBResult<void> restore_list_backup(DBStorageSingle& sm, const BoxParts& parts,
                                   std::span<const uint8_t> record) {
  RecoveryPlan plan;
  ORB_TRY(plan_list_restore(sm, parts, record, plan));
  plan.apply(sm.unit());
  return {};
}

class CacheBackupTest : public ::testing::Test {
 protected:
  CacheBackupTest()
      : sm_(DBStorageSingle::create(test_support::file_unit(dir_.file("db")), 0.5)),
        box_(sm_.alloc(512).value()),
        pages_(128) {
    old_.resize(512);
    std::iota(old_.begin(), old_.end(), uint8_t{0});
    sm_.write(box_, 0, old_);
  }
  // A cached page at p holding the stored bytes with [from, to) changed.
  void cache_page(uint64_t p, size_t from, size_t to) {
    auto page = pages_.get_or_insert(p).first;
    for (size_t i = 0; i < 128; ++i) page[i] = p + i < old_.size() ? old_[p + i] : 0;
    for (size_t i = from; i < to; ++i) page[i] ^= 0xFF;
  }
  // Writes the cached pages in place, as the flush does after its backups.
  void write_in_place(uint64_t len) {
    pages_.for_each([&](uint64_t p, std::span<const uint8_t> b) {
      if (p < len) sm_.write(box_, p, b.first(std::min<uint64_t>(128, len - p)));
    });
  }
  std::vector<uint8_t> stored() {
    std::vector<uint8_t> out(512);
    EXPECT_TRUE(sm_.read(box_, 0, out));
    return out;
  }

  TempDir dir_;
  DBStorageSingle sm_;
  BoxParts box_;
  BoxPageStore pages_;
  std::vector<uint8_t> old_;
};

TEST_F(CacheBackupTest, HeaderEndsWhereTheBodyBegins) {
  CacheBackupWriter empty(7, 0);
  const auto r0 = empty.finish();
  EXPECT_EQ(std::vector<uint8_t>(r0.begin(), r0.end()), (std::vector<uint8_t>{0, 0}));
  CacheBackupWriter ten(7, 0);
  BoxPageStore none(128);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ten.add_box(sm_, box_, 512, none));  // 13-byte sections
  const auto r = ten.finish();
  ASSERT_EQ(r.size(), 3u + 130);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0x82);
  EXPECT_EQ(r[2], 0x01);
}

TEST_F(CacheBackupTest, EntriesCoverOnlyChangedBytesAndRestore) {
  cache_page(0, 0, 0);      // unchanged: no entry
  cache_page(128, 0, 128);  // every byte: a whole-page entry
  cache_page(256, 10, 20);  // the middle: position 266, length 10
  cache_page(512, 0, 5);    // past the stored length: nothing
  CacheBackupWriter w(7, 1024);
  ASSERT_TRUE(w.add_box(sm_, box_, 512, pages_));
  const auto rec = w.finish();
  const std::vector<uint8_t> record(rec.begin(), rec.end());
  // Header (3 bytes: the body is 155) + section header (13) + whole page (1 + 128) + part
  // (2 + 1 + 10), in the page store's order.
  ASSERT_EQ(record.size(), 3u + 13 + 129 + 13);
  orblib::ReadCursor cur{std::span(record).subspan(3 + 13)};
  std::set<std::pair<uint64_t, uint64_t>> seen;  // (position, length)
  while (cur.pos < cur.data.size()) {
    const uint64_t v = orblib::read_self_compressed<uint64_t>(cur).value();
    const uint64_t len = v & 1 ? 128 : orblib::read_self_compressed<uint64_t>(cur).value();
    seen.emplace(v & 1 ? (v >> 1) << 7 : v >> 1, len);
    cur.pos += len;
  }
  EXPECT_EQ(seen, (std::set<std::pair<uint64_t, uint64_t>>{{128, 128}, {266, 10}}));

  write_in_place(512);
  ASSERT_NE(stored(), old_);
  ASSERT_TRUE(restore_cache_backup(sm_, record));
  EXPECT_EQ(stored(), old_);
}

TEST_F(CacheBackupTest, ListBackupRestores) {
  cache_page(0, 16, 50);
  cache_page(384, 0, 128);
  const auto rec = build_list_backup(sm_, box_, 512, pages_).value();
  write_in_place(512);
  ASSERT_TRUE(restore_list_backup(sm_, box_, rec));
  EXPECT_EQ(stored(), old_);
  // A page past the capacity before this flush has no previous bytes.
  BoxPageStore late(128);
  late.get_or_insert(512);
  EXPECT_TRUE(build_list_backup(sm_, box_, 512, late).value().empty());
}

TEST_F(CacheBackupTest, DamagedRecordsAreErrors) {
  const std::vector<uint8_t> bad_tag{1, 0};
  EXPECT_EQ(restore_cache_backup(sm_, bad_tag).error().to_string(),
            "Encounter meta data that dosen't match current db options or db version: Unknown "
            "BakChunkType of DBCacheWrite: 1");
  const std::vector<uint8_t> bad_piece{2, 0, 0};
  EXPECT_EQ(restore_list_backup(sm_, box_, bad_piece).error().to_string(),
            "Encounter meta data that dosen't match current db options or db version: Unknown "
            "BakPieceType: 2");
  // A piece past the box, a body longer than the record, a section naming no box.
  std::vector<uint8_t> past{0};
  orblib::varint::append_u64(past, 510);
  orblib::varint::append_u64(past, 4);
  past.insert(past.end(), 4, 0);
  EXPECT_EQ(restore_list_backup(sm_, box_, past).error().kind(), DBErr::Kind::DBDataErr);
  EXPECT_EQ(restore_cache_backup(sm_, std::vector<uint8_t>{0, 50}).error().kind(),
            DBErr::Kind::DBDataErr);
  std::vector<uint8_t> no_box{0, 13};
  const auto sec = orblib::cs::to_bytes(CacheBakSection{999, 7, 0});
  no_box.insert(no_box.end(), sec.begin(), sec.end());
  EXPECT_EQ(restore_cache_backup(sm_, no_box).error().kind(), DBErr::Kind::DBDataErr);
}

}  // namespace
}  // namespace orbdb
