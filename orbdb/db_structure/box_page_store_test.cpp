#include "orbdb/db_structure/box_page_store.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  std::vector<uint64_t> order;
  s.for_each_sorted([&](uint64_t start, std::span<const uint8_t>) { order.push_back(start); });
  EXPECT_EQ(order, (std::vector<uint64_t>{256, 512}));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.get_or_insert(64).first.data(), slot0);  // slot 0 again, memory kept
}

// Past its first pages the store changes how it indexes them; nothing may be lost there.
TEST(BoxPageStoreTest, ManyPagesInAnyOrder) {
  BoxPageStore s(64);
  std::vector<uint64_t> starts;
  for (uint64_t i = 0; i < 300; ++i) starts.push_back(((i * 7919) % 300) * 64);
  for (uint64_t st : starts) s.get_or_insert(st).first[0] = static_cast<uint8_t>(st / 64);
  for (uint64_t i = 0; i < 300; i += 3) ASSERT_TRUE(s.remove(i * 64));
  EXPECT_EQ(s.len(), 200u);
  std::vector<uint64_t> order;
  s.for_each_sorted([&](uint64_t start, std::span<const uint8_t> bytes) {
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(start / 64));
    order.push_back(start);
  });
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), 200u);
  for (uint64_t i = 0; i < 300; ++i) EXPECT_EQ(s.get(i * 64).has_value(), i % 3 != 0) << i;
}

}  // namespace
}  // namespace orbdb
