// The hash-ordered map and the shared-resource cache built on it.
#include "orblib/utils/map_utils/hash_boost_btree_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orblib/utils/map_utils/fnv1a.h"

namespace {

using orblib::Fnv1a64;
using orblib::HashBoostBTreeMap;
using orblib::HashBoostCache;

TEST(Fnv1a, KnownValues) {
  EXPECT_EQ(orblib::Fnv1aKeyHash{}(std::string("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(orblib::Fnv1aKeyHash{}(std::string("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(orblib::Fnv1aKeyHash{}(std::string("foobar")), 0x85944171f73967e8ull);
  // Paths equal component by component hash equal.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::path("a//b"), fs::path("a/b"));
  EXPECT_EQ(orblib::Fnv1aKeyHash{}(fs::path("a//b")), orblib::Fnv1aKeyHash{}(fs::path("a/b")));
  EXPECT_NE(orblib::Fnv1aKeyHash{}(fs::path("ab")), orblib::Fnv1aKeyHash{}(fs::path("a/b")));
}

// A key whose hash is chosen by the test and whose comparisons are counted.
struct Key {
  uint64_t hash;
  std::string name;
  static inline int compares = 0;
  friend bool operator<(const Key& a, const Key& b) {
    ++compares;
    return a.name < b.name;
  }
};
struct KeyHash {
  uint64_t operator()(const Key& k) const { return k.hash; }
};
using Map = HashBoostBTreeMap<Key, int, KeyHash>;

TEST(HashBoostBTreeMap, KeysSharingAHashAreBothFoundAndAThirdIsNot) {
  Map m;
  EXPECT_EQ(m.insert({5, "x"}, 1), std::nullopt);
  EXPECT_EQ(m.insert({5, "y"}, 2), std::nullopt);
  EXPECT_EQ(m.insert({3, "z"}, 3), std::nullopt);
  EXPECT_EQ(m.get({5, "x"}), 1);
  EXPECT_EQ(m.get({5, "y"}), 2);
  EXPECT_EQ(m.get({5, "w"}), std::nullopt);
  // A different hash is a different key even with the same name.
  EXPECT_EQ(m.get({4, "x"}), std::nullopt);
  EXPECT_EQ(m.insert({5, "y"}, 20), 2);
  EXPECT_EQ(m.len(), 3u);
  // Iteration runs by hash, then by key.
  std::vector<std::string> order;
  for (auto& [k, v] : m) order.push_back(k.key.name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "x", "y"}));
  EXPECT_EQ(m.remove({5, "x"}), 1);
  EXPECT_EQ(m.remove({5, "x"}), std::nullopt);
  EXPECT_EQ(m.get({5, "y"}), 20);
}

TEST(HashBoostBTreeMap, LookupsCompareKeysOnlyWithinTheirHash) {
  Map m;
  for (int i = 0; i < 100; ++i) m.insert({static_cast<uint64_t>(i), fmt::format("k{}", i)}, i);
  Key::compares = 0;
  EXPECT_EQ(m.get({1000, "k5"}), std::nullopt);  // above every stored hash
  EXPECT_EQ(Key::compares, 0);
  EXPECT_EQ(m.get({50, "k50"}), 50);
  EXPECT_LE(Key::compares, 2);
}

TEST(HashBoostBTreeMap, RemoveInHashFindsTheValueByIdentity) {
  Map m;
  m.insert({7, "a"}, 1);
  m.insert({7, "b"}, 2);
  m.insert({8, "c"}, 2);
  EXPECT_FALSE(m.remove_in_hash(7, [](int v) { return v == 3; }));
  EXPECT_TRUE(m.remove_in_hash(7, [](int v) { return v == 2; }));
  EXPECT_EQ(m.get({7, "b"}), std::nullopt);
  EXPECT_EQ(m.get({8, "c"}), 2);
  EXPECT_EQ(m.len(), 2u);
}

using MapCache = HashBoostCache<std::string, std::string>;

TEST(HashBoostCache, EntryLeavesWithTheLastOutsideHandle) {
  HashBoostCache<std::string, std::shared_ptr<int>> c;
  auto pixels = std::make_shared<int>(42);
  std::weak_ptr<int> watch = pixels;
  auto first = std::make_optional(c.insert("icon", std::move(pixels)));
  auto second = c.get("icon");
  ASSERT_TRUE(second);
  EXPECT_EQ(***second, 42);
  EXPECT_TRUE(*first == *second);
  first.reset();
  EXPECT_EQ(c.len(), 1u);
  EXPECT_FALSE(second->removed());
  // Copies and moves are holders too.
  auto copy = std::make_optional(*second);
  second.reset();
  EXPECT_EQ(c.len(), 1u);
  auto moved = std::make_optional(std::move(*copy));
  copy.reset();
  EXPECT_EQ(c.len(), 1u);
  EXPECT_FALSE(moved->removed());
  moved.reset();
  EXPECT_EQ(c.len(), 0u);
  EXPECT_FALSE(c.get("icon"));
  EXPECT_TRUE(watch.expired());
}

TEST(HashBoostCache, RemovedFlagIsSetWhenTheEntryLeaves) {
  MapCache c;
  auto a = c.insert("k", "v1");
  // Replacing the key removes the old resource from the map at once.
  auto b = c.insert("k", "v2");
  EXPECT_TRUE(a.removed());
  EXPECT_FALSE(b.removed());
  EXPECT_EQ(**c.get("k"), "v2");
  {
    MapCache::Handle a2 = a;  // releasing handles of a removed resource touches nothing
  }
  EXPECT_EQ(c.len(), 1u);
  // With two outside handles, releasing one keeps the entry; the last one removes it.
  auto b2 = std::make_optional(b);
  auto b1 = std::make_optional(std::move(b));
  b1.reset();
  EXPECT_FALSE(b2->removed());
  auto watcher = *b2;
  b2.reset();
  EXPECT_EQ(c.len(), 1u);  // the watcher still holds it
  EXPECT_FALSE(watcher.removed());
}

TEST(HashBoostCache, HandlesInAContainer) {
  MapCache c;
  std::vector<MapCache::Handle> hs;
  hs.push_back(c.insert("k", "v"));
  hs.push_back(hs[0]);
  hs.pop_back();
  EXPECT_EQ(c.len(), 1u);
  EXPECT_FALSE(hs[0].removed());
  hs.clear();
  EXPECT_EQ(c.len(), 0u);
}

TEST(HashBoostCache, ConcurrentGetsAndReleasesLeaveNoStrandedEntry) {
  MapCache c;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < 20000; ++i) {
        // Two keys shared by all threads, so releases of the same resource overlap.
        const std::string key = (i + t) % 2 ? "a" : "b";
        auto h = c.get(key);
        if (!h) h = c.insert(key, key);
        EXPECT_EQ(**h, key);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // Every handle is gone, so no entry may stay behind.
  EXPECT_EQ(c.len(), 0u);
}

}  // namespace
