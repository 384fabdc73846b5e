/*
 * Pins the record's stored bytes in both directions and runs the meta size check over records it
 * accepts and refuses, error text included.
 */
#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"

#include <gtest/gtest.h>

#include <array>

namespace orbdb::db_fixed_bytes_list {
namespace {

TEST(MInfoTest, TwentyLittleEndianBytesInFieldOrder) {
  // The bytes ascend from each field's lowest, so the encoding must read 1 to 20: elem_size gives
  // 01 02 03 04 and elem_count goes on at 05, without padding.
  const MInfo info{0x04030201, 0x0C0B0A0908070605, 0x100F0E0D, 0x14131211};
  std::array<uint8_t, 20> want{};
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(orblib::cs::to_bytes(info), want);
  EXPECT_EQ(orblib::cs::deserialize_from<MInfo>(want).value(), info);
  // 19 bytes: the decoder names the record.
  auto short_read = orblib::cs::deserialize_from<MInfo>(std::span(want).first(19));
  EXPECT_EQ(short_read.error().to_string(),
            "Unexpected end when deserialize orbdb::db_collections::db_fixed_bytes_list::MInfo "
            "from data.");
}

TEST(MInfoTest, OpenersAcceptAnUnsetRecordOrTheirOwnMetaSize) {
  struct Case {
    const char* why;
    uint64_t count;
    uint32_t meta_size;
    bool ok;
  };
  const Case cases[] = {
      {"unset: no elements, no meta", 0, 0, true},
      {"the expected size, empty list", 0, 32, true},
      {"the expected size, with elements", 9, 32, true},
      {"elements but no meta size", 9, 0, false},
      {"another owner's meta size", 0, 16, false},
  };
  for (const Case& c : cases) {
    // Only count and meta size vary against the expected 32; element size 8 and offset 52 (20 +
    // 32) play no part in this check.
    const MInfo info{8, c.count, c.meta_size, 52};
    auto r = info.check_meta_size(32);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "DB data err: Fixed bytes list meta size not match")
          << c.why;
    }
  }
}

}  // namespace
}  // namespace orbdb::db_fixed_bytes_list
