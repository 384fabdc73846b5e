// The pronunciation cache: values as stored, the refresh window of hits, and the pruning
// pass at its exact age boundary.
#include "search_common/search_and_methods/pronunciation_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using search_common::PronunciationCache;
using Strings = std::vector<std::string>;

std::string key(size_t k) {
  return fmt::format("k{}", k);
}

TEST(PronunciationCache, StoresCandidatesJoinedByNul) {
  PronunciationCache c;
  c.insert("行", Strings{"hang", "heng", "xing"});
  c.insert("a", Strings{});
  c.insert("\xFF", Strings{"x"});
  EXPECT_EQ(c.find("行"), std::string_view("hang\0heng\0xing", 14));
  EXPECT_EQ(c.find("a"), std::string_view()) << "a segment without candidates is a hit";
  EXPECT_EQ(c.find("\xFF"), "x");
  EXPECT_EQ(c.find("b"), std::nullopt);
  EXPECT_EQ(c.find("行a"), std::nullopt);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.tick(), 3u) << "each insert takes a tick, young hits none";
}

TEST(PronunciationCache, HitsRefreshOnlyPastTheWindow) {
  PronunciationCache c;
  c.insert("a", {});  // tick 1
  for (size_t k = 0; k < PronunciationCache::kRefreshWindow; ++k) c.insert(key(k), {});
  ASSERT_TRUE(c.find("a"));  // age 1024: inside the window
  EXPECT_EQ(c.entry_tick("a"), 1u);
  c.insert("b", {});
  ASSERT_TRUE(c.find("a"));  // age 1025
  EXPECT_EQ(c.entry_tick("a"), c.tick());
  EXPECT_EQ(c.tick(), PronunciationCache::kRefreshWindow + 3);
}

TEST(PronunciationCache, PruningKeepsEntriesUpToTheEvictionAge) {
  PronunciationCache c;
  for (size_t k = 0; k < PronunciationCache::kCapacity; ++k) c.insert(key(k), Strings{key(k)});
  EXPECT_EQ(c.prunes(), 0u) << "at capacity, not past it";
  EXPECT_EQ(c.size(), PronunciationCache::kCapacity);
  c.insert("last", {});  // tick 4097: key(i) has tick i + 1, age 4096 - i
  EXPECT_EQ(c.prunes(), 1u);
  EXPECT_EQ(c.size(), PronunciationCache::kEvictionAge + 1);
  EXPECT_FALSE(c.find(key(2047))) << "age 2049";
  EXPECT_EQ(c.find(key(2048)), key(2048)) << "age 2048 stays, with its value";
  EXPECT_EQ(c.find(key(4095)), key(4095));
  EXPECT_EQ(c.find("last"), "");
}

TEST(PronunciationCache, ARefreshedEntrySurvivesThePass) {
  PronunciationCache c;
  c.insert("old", {});
  c.insert("kept", {});
  for (size_t k = 0; k < 3000; ++k) c.insert(key(k), {});
  ASSERT_TRUE(c.find("kept"));  // refreshed at tick 3003
  for (size_t k = 100000; c.prunes() == 0; ++k) c.insert(key(k), {});
  EXPECT_FALSE(c.find("old"));
  EXPECT_TRUE(c.find("kept"));
}

}  // namespace
