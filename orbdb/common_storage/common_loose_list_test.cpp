#include "orbdb/common_storage/common_loose_list.h"

#include <gtest/gtest.h>

#include "orbdb/test_support/mem_storage.h"
#include "orbdb/test_support/temp_dir.h"

namespace orbdb {
namespace {

using test_support::TempDir;
using T = DBBoxDataType;

TEST(BoxInfoPieceTest, LayoutAndTypeCodes) {
  const BoxInfoPiece p{0x01020304, 0x1122334455667788, T::BTreeBidiMap};
  const auto b = orblib::cs::to_bytes(p);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            (std::vector<uint8_t>{4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x02,
                                  0x80}));
  EXPECT_EQ(orblib::cs::deserialize_from<BoxInfoPiece>(b).value(), p);
  EXPECT_EQ(orblib::cs::deserialize_from<BoxInfoPiece>(std::span(b).first(13)).error().to_string(),
            "Unexpected end when deserialize orbdb::db_structure::db_box::BoxInfoPiece from data.");
  for (uint16_t code : {11, 0x8003}) {
    auto bad = b;
    bad[12] = static_cast<uint8_t>(code);
    bad[13] = static_cast<uint8_t>(code >> 8);
    EXPECT_EQ(orblib::cs::deserialize_from<BoxInfoPiece>(bad).error().to_string(),
              fmt::format("TryFromPrimitive err: No discriminant in enum `DBBoxDataType` matches "
                          "the value `{}`",
                          code));
  }
  for (uint16_t code : {0x8000, 0x8001, 0x8002}) {
    auto ok = b;
    ok[12] = static_cast<uint8_t>(code);
    ok[13] = static_cast<uint8_t>(code >> 8);
    EXPECT_TRUE(orblib::cs::deserialize_from<BoxInfoPiece>(ok)) << code;
  }
}

class LooseListTest : public ::testing::Test {
 protected:
  LooseListTest()
      : sm_(DBStorageSingle::create(test_support::file_unit(dir_.file("db")), 0.5)),
        parts_(sm_.alloc(16).value()),
        box_(sm_, parts_) {
    box_.write(0, orblib::cs::to_bytes(CLooseListInfo{})).value();
  }
  CLooseList list() { return CLooseList::load(box_).value(); }
  BoxId insert(uint32_t first) { return list().insert({first, first * 10ull, T::Binary}).value(); }
  std::pair<uint64_t, bool> cell(uint64_t slot) { return list().read_cell(slot).value(); }

  TempDir dir_;
  DBStorageSingle sm_;
  BoxParts parts_;
  StorageLooseListBox box_;
};

TEST_F(LooseListTest, FirstInsertGrowsTheBoxOnlyWhenNeeded) {
  EXPECT_EQ(parts_.capacity(), 64u);  // one 64-byte chunk already holds the first slot
  EXPECT_EQ(insert(5), 0u);
  EXPECT_EQ(parts_.capacity(), 64u);
  EXPECT_EQ(list().info(), (CLooseListInfo{1, 0}));
  EXPECT_EQ(insert(6), 1u);
  EXPECT_EQ(insert(7), 2u);  // 16 + 54 bytes: the box grows
  EXPECT_GE(parts_.capacity(), 70u);
  EXPECT_EQ(list().get(2).value(), (BoxInfoPiece{7, 70, T::Binary}));
}

TEST_F(LooseListTest, RemovedIdsAreReusedLastFreedFirst) {
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(insert(i), i);
  ASSERT_TRUE(list().remove(1));
  EXPECT_FALSE(cell(1).second);
  EXPECT_EQ(cell(0).first, 1u);
  EXPECT_EQ(list().info(), (CLooseListInfo{2, 1}));
  EXPECT_EQ(list().get(1).value(), std::nullopt);
  const uint64_t cap = parts_.capacity();
  EXPECT_EQ(insert(9), 1u);
  EXPECT_EQ(list().info(), (CLooseListInfo{3, 0}));
  EXPECT_EQ(parts_.capacity(), cap);

  ASSERT_TRUE(list().remove(0));
  ASSERT_TRUE(list().remove(2));
  EXPECT_EQ(cell(0).first, 0u);
  EXPECT_EQ(cell(1).first, 2u);
  EXPECT_EQ(insert(10), 2u);
  EXPECT_EQ(insert(11), 0u);
}

TEST_F(LooseListTest, GetPastTheSlotsOrOnFreedSlotsFindsNothing) {
  for (uint32_t i = 0; i < 3; ++i) insert(i);
  ASSERT_TRUE(list().remove(0));
  EXPECT_EQ(list().get(3).value(), std::nullopt);  // used + free
  EXPECT_EQ(list().get(0).value(), std::nullopt);
  EXPECT_EQ(list().get(2).value(), (BoxInfoPiece{2, 20, T::Binary}));  // id >= used
  EXPECT_EQ(list().remove(0).error().kind(), DBErr::Kind::ValueNotFound);
  ASSERT_TRUE(list().write_record(2, {2, 99, T::HashMap}));
  EXPECT_EQ(list().get(2).value()->len, 99u);
}

TEST_F(LooseListTest, DamagedListsAreDataErrors) {
  insert(1);
  // An info claiming more slots than the box holds.
  box_.write(0, orblib::cs::to_bytes(CLooseListInfo{1000, 0})).value();
  EXPECT_EQ(CLooseList::load(box_).error().kind(), DBErr::Kind::DBDataErr);
  // A free stack naming a slot in use would hand its id out twice.
  box_.write(0, orblib::cs::to_bytes(CLooseListInfo{1, 1})).value();
  auto l = list();
  ASSERT_TRUE(l.write_cell(0, 0, true));
  EXPECT_EQ(l.insert({1, 1, T::Binary}).error().kind(), DBErr::Kind::DBDataErr);
  // A record with an unknown type code.
  box_.write(0, orblib::cs::to_bytes(CLooseListInfo{1, 0})).value();
  const uint8_t bad[] = {11, 0};
  box_.write(20 + 12, bad).value();
  EXPECT_EQ(list().get(0).error().kind(), DBErr::Kind::CSSerializeErr);
}

}  // namespace
}  // namespace orbdb
