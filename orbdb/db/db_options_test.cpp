#include "orbdb/db/db_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbdb {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(DBOptionsTest, PageValuesFromPageSize) {
  const struct {
    uint16_t p;
    uint64_t mask, offset_mask;
    uint8_t shift;
  } cases[] = {{128, kMax - 127, 127, 7}, {1, kMax, 0, 0}, {32768, kMax - 32767, 32767, 15}};
  for (const auto& c : cases) {
    DBOptions o;
    o.cache_p_size = c.p;
    auto s = o.validate(DBHeadInfo{});
    ASSERT_TRUE(s) << c.p;
    EXPECT_EQ(s->page_mask, c.mask);
    EXPECT_EQ(s->page_offset_mask, c.offset_mask);
    EXPECT_EQ(s->page_shift, c.shift);
  }
}

TEST(DBOptionsTest, RefusesBadPageSizeBeforeRatio) {
  for (uint16_t p : {0, 3, 96, 65535}) {
    DBOptions o;
    o.cache_p_size = p;
    o.free_space_ratio = 0.1;  // also bad: the page size is reported first
    auto s = o.validate(DBHeadInfo{});
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().to_string(), "Invalid db config: cache_p_size must be `2 ^ n`");
  }
}

TEST(DBOptionsTest, FreeSpaceRatioBounds) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double ratio;
    bool ok;
  } cases[] = {{0.5, true},  {2.0, true},  {0.4999, false}, {-1.0, false},
               {nan, false}, {inf, false}, {-inf, false}};
  for (const auto& c : cases) {
    DBOptions o;
    o.free_space_ratio = c.ratio;
    auto s = o.validate(DBHeadInfo{});
    EXPECT_EQ(s.has_value(), c.ok) << c.ratio;
    if (!c.ok) {
      EXPECT_EQ(s.error().to_string(), "Invalid db config: free space ratio to small");
    }
  }
}

TEST(DBOptionsTest, CacheSizeLimitDefaultAndHeadKept) {
  DBOptions o;
  DBHeadInfo head;
  head.root_box = 9;
  EXPECT_EQ(o.validate(head)->options.cache_size_limit, 16777216u);
  EXPECT_EQ(o.validate(head)->head, head);
  o.cache_size_limit = 1;
  EXPECT_EQ(o.validate(head)->options.cache_size_limit, 1u);
}

}  // namespace
}  // namespace orbdb
