#include "orbdb/db_cache/db_cache_write/types.h"

#include <gtest/gtest.h>

namespace orbdb {
namespace {

TEST(BoxPageStoreTest, PagesTakeFreedSlotsFirstAndKeepTheirBytes) {
  BoxPageStore s(128);
  auto [a, a_new] = s.get_or_insert(0);
  EXPECT_TRUE(a_new);
  a[0] = 1;
  auto [b, b_new] = s.get_or_insert(256);
  EXPECT_TRUE(b_new);
  b[0] = 2;
  const uint8_t* slot0 = s.get(0)->data();  // the buffer may have moved when it grew
  EXPECT_FALSE(s.get_or_insert(0).second);
  EXPECT_EQ((*s.get(0))[0], 1);
  EXPECT_EQ(s.get(128), std::nullopt);
  EXPECT_EQ(s.len(), 2u);
  ASSERT_TRUE(s.remove(0));
  auto [c, c_new] = s.get_or_insert(512);  // reuses page 0's slot, bytes not cleared
  EXPECT_TRUE(c_new);
  EXPECT_EQ(c.data(), slot0);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ((*s.get(256))[0], 2);
  EXPECT_EQ(s.sorted_starts(), (std::vector<uint64_t>{256, 512}));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.get_or_insert(64).first.data(), slot0);  // slot 0 again, memory kept
}

}  // namespace
}  // namespace orbdb
