#include "orbdb/db_structure/db_box.h"

#include <gtest/gtest.h>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb {
namespace {

using test_support::TempDir;

class CachedBoxTest : public ::testing::Test {
 protected:
  CachedBoxTest()
      : sm_(DBStorageSingle::create(test_support::file_unit(dir_.file("db")), 0.5)),
        box_(sm_.alloc(100).value(), 3, 100, static_cast<uint16_t>(DBBoxDataType::Binary), 64) {
    std::vector<uint8_t> stored(128);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i + 1);
    sm_.write(*box_.parts, 0, stored);
  }
  TempDir dir_;
  DBStorageSingle sm_;
  DBBoxState box_;  // 2 chunks of 64 bytes: capacity 128, pages of 64
};

TEST_F(CachedBoxTest, WritesMergeWithStoredBytesAndStayInMemory) {
  const uint8_t patch[] = {0xAA, 0xBB};
  ASSERT_TRUE(box_.write_cached(sm_, 63, patch));  // crosses the page boundary
  EXPECT_EQ(box_.cached_pages.len(), 2u);
  std::vector<uint8_t> back(6);
  ASSERT_TRUE(box_.read_cached(sm_, 60, back));
  EXPECT_EQ(back, (std::vector<uint8_t>{61, 62, 63, 0xAA, 0xBB, 66}));
  std::vector<uint8_t> disk(2);
  ASSERT_TRUE(sm_.read(*box_.parts, 63, disk));
  EXPECT_EQ(disk, (std::vector<uint8_t>{64, 65}));  // storage untouched
}

// Past the stored length the chunks hold whatever they held: those bytes read as zeros, and
// so do bytes past the capacity.
TEST_F(CachedBoxTest, BytesPastTheLengthReadAsZeros) {
  std::vector<uint8_t> buf(8, 0xEE);
  ASSERT_TRUE(box_.read_cached(sm_, 96, buf));
  EXPECT_EQ(buf, (std::vector<uint8_t>{97, 98, 99, 100, 0, 0, 0, 0}));
  ASSERT_TRUE(box_.read_cached(sm_, 124, buf));
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0));
  const uint8_t one[] = {9};
  ASSERT_TRUE(box_.write_cached(sm_, 130, one));  // a new page past the capacity: zeros
  std::vector<uint8_t> page(4);
  ASSERT_TRUE(box_.read_cached(sm_, 128, page));
  EXPECT_EQ(page, (std::vector<uint8_t>{0, 0, 9, 0}));
}

TEST_F(CachedBoxTest, RemovedBoxHasNoRecord) {
  EXPECT_EQ(box_info_from(box_).value(),
            (BoxInfoPiece{box_.parts->first_index(), 100, DBBoxDataType::Binary}));
  box_.parts.reset();
  EXPECT_EQ(box_info_from(box_).error().to_string(),
            "err msg: Cannot access on removed db box meta");
  std::vector<uint8_t> buf(1);
  EXPECT_EQ(box_.read_cached(sm_, 0, buf).error().kind(), DBErr::Kind::ErrMsg);
}

TEST_F(CachedBoxTest, LooseListThroughThePageStoreGrowsOnlyItsRecordedLength) {
  DBBoxState list(sm_.alloc(16).value(), kNoBoxId, 64, static_cast<uint16_t>(DBBoxDataType::SpBox),
                  64);
  std::optional<uint64_t> recorded;
  CachedLooseListBox lbox(list, sm_, recorded);
  ASSERT_TRUE(lbox.write(0, orblib::cs::to_bytes(CLooseListInfo{})));
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(CLooseList::load(lbox).value().insert({i, i, DBBoxDataType::Binary}).value(), i);
  }
  EXPECT_EQ(recorded, 16u + 18 * 5);
  EXPECT_EQ(list.parts->capacity(), 64u);  // the flush resizes the storage
  EXPECT_EQ(CLooseList::load(lbox).value().get(4).value()->first_index, 4u);
  std::vector<uint8_t> disk(16);
  ASSERT_TRUE(sm_.read(*list.parts, 0, disk));
  EXPECT_EQ(disk, std::vector<uint8_t>(16, 0));  // nothing written to storage yet
}

}  // namespace
}  // namespace orbdb
