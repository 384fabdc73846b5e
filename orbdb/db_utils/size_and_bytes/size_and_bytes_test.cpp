#include "orbdb/db_utils/size_and_bytes/size_and_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace orbdb::size_and_bytes {
namespace {

TEST(SignificantLenTest, TrailingZerosAreLeftOutDownToTheMinimum) {
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
    size_t min;
    size_t want;
  };
  const Case cases[] = {
      {"all zeros keep the minimum", {0, 0, 0, 0}, 1, 1},
      {"inner zeros stay, the trailing one goes", {1, 0, 2, 0}, 0, 3},
      {"no trailing zero", {0, 0, 5}, 0, 3},
      {"minimum above the significant part", {7, 0, 0, 0}, 3, 3},
      {"minimum past the bytes is cut to their length", {0, 0}, 5, 2},
      {"empty bytes", {}, 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(significant_len(c.bytes, c.min), c.want) << c.why;
  }
}

}  // namespace
}  // namespace orbdb::size_and_bytes
