// The loose ring queue and the adaptive LRU cache built on it.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orblib/utils/collections/queues/loose_ring_queue.h"
#include "orblib/utils/fast_cache/fast_cache_core.h"
#include "orblib/utils/fast_cache/fast_cache_idx.h"

namespace {

using orblib::FastCacheCore;
using orblib::LooseRingQueue;

using Ring = LooseRingQueue<std::string>;
// Passed as the move callback where entries must keep their slots; a single reported move fails
// the test.
auto no_moves = [](std::string&, size_t) { FAIL() << "no entry should move"; };

// Pops everything, in order.
std::vector<std::string> drain(Ring& r) {
  std::vector<std::string> out;
  while (!r.is_empty()) out.push_back(r.pop_front());
  return out;
}

TEST(LooseRingQueue, PopSkipsHoles) {
  Ring r;
  // A new ring has no slots, and push_back ends the process without room, so make_room comes
  // first.
  r.make_room(no_moves);
  EXPECT_EQ(r.slot_count(), 16u);
  r.push_back("A");
  const size_t b = r.push_back("B");
  r.push_back("C");
  EXPECT_EQ(r.remove(b), "B");
  EXPECT_EQ(r.get(b), nullptr);
  EXPECT_EQ(r.live(), 2u);
  // The hole left by B still counts in len() but not in live(), hence 3 against 2.
  EXPECT_EQ(r.len(), 3u);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(r.len(), 0u);
}

TEST(LooseRingQueue, FullRingWithFewLiveEntriesCompactsInsteadOfGrowing) {
  Ring r;
  r.make_room(no_moves);
  std::vector<size_t> slots;
  for (int i = 0; i < 16; ++i) slots.push_back(r.push_back(std::to_string(i)));
  // Keep the first, one middle and the last slot: 3 live entries, both ends occupied.
  for (int i = 1; i < 15; ++i) {
    if (i != 7) r.remove(slots[i]);
  }
  std::map<std::string, size_t> moved;
  // Slots 0 and 15 are occupied, so dropping holes at the ends frees nothing. With 3 live entries
  // in 16 slots the ring packs them together, and true reports that entries moved.
  EXPECT_TRUE(r.make_room([&](std::string& e, size_t s) { moved[e] = s; }));
  EXPECT_EQ(r.slot_count(), 16u);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.len(), 3u);
  // Entry 0 stays in slot 0; the other two are reported at their new slots.
  EXPECT_EQ(moved, (std::map<std::string, size_t>{{"7", 1}, {"15", 2}}));
  EXPECT_EQ(*r.get(1), "7");
  r.push_back("x");
  EXPECT_EQ(drain(r), (std::vector<std::string>{"0", "7", "15", "x"}));
}

TEST(LooseRingQueue, HolesAtTheEndsAreDroppedBeforeGrowing) {
  Ring r;
  r.make_room(no_moves);
  std::vector<size_t> slots;
  for (int i = 0; i < 16; ++i) slots.push_back(r.push_back(std::to_string(i)));
  r.remove(slots[0]);
  // Removing the front entry leaves a hole there. Dropping it advances the head to 1 and frees
  // slot 0 without moving an entry, so the result is false.
  EXPECT_FALSE(r.make_room(no_moves));
  EXPECT_EQ(r.slot_count(), 16u);
  EXPECT_EQ(r.head(), 1u);
  // The push wraps into slot 0.
  EXPECT_EQ(r.push_back("16"), 0u);
}

TEST(LooseRingQueue, GrowingAWrappedRingMovesTheFrontPartToTheNewEnd) {
  Ring r;
  r.make_room(no_moves);
  for (int i = 0; i < 16; ++i) r.push_back(std::to_string(i));
  for (int i = 0; i < 5; ++i) r.pop_front();
  // The five pops freed slots 0 to 4, so these pushes wrap and the ring is full again with its
  // head at 5.
  for (int i = 16; i < 21; ++i) r.push_back(std::to_string(i));  // slots 0..4
  ASSERT_EQ(r.head(), 5u);
  std::map<std::string, size_t> moved;
  EXPECT_TRUE(r.make_room([&](std::string& e, size_t s) { moved[e] = s; }));
  EXPECT_EQ(r.slot_count(), 32u);
  // Slots 5 to 15 move up by the 16 added slots, to 21 to 31, while "16" to "20" stay in slots 0
  // to 4. The free gap therefore starts at slot 5, where the next push lands.
  EXPECT_EQ(r.head(), 21u);
  EXPECT_EQ(moved.size(), 11u);  // "5".."15"
  EXPECT_EQ(moved["5"], 21u);
  EXPECT_EQ(moved["15"], 31u);
  for (auto& [e, s] : moved) EXPECT_EQ(*r.get(s), e);
  EXPECT_EQ(r.push_back("21"), 5u);
  std::vector<std::string> want;
  for (int i = 5; i <= 21; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(drain(r), want);
}

TEST(LooseRingQueue, ShrinkCompactsAndReleasesSlots) {
  Ring r;
  for (int i = 0; i < 64; ++i) {
    // Growth from 16 to 32 to 64 slots moves nothing here, because the head is still at 0 and the
    // entries do not wrap.
    r.make_room(no_moves);
    r.push_back(std::to_string(i));
  }
  for (int i = 0; i < 60; ++i) r.pop_front();
  EXPECT_EQ(r.slot_count(), 64u);
  std::map<std::string, size_t> moved;
  // Room for 4 is asked for, yet 16 slots remain. The survivors sat in slots 60 to 63, beyond the
  // new end, so all four are reported at new slots.
  EXPECT_TRUE(r.shrink(4, [&](std::string& e, size_t s) { moved[e] = s; }));
  EXPECT_EQ(r.slot_count(), 16u);
  EXPECT_EQ(moved, (std::map<std::string, size_t>{{"60", 0}, {"61", 1}, {"62", 2}, {"63", 3}}));
  EXPECT_EQ(drain(r), (std::vector<std::string>{"60", "61", "62", "63"}));
}

TEST(LooseRingQueueDeathTest, BrokenInvariantsEndTheProcess) {
  Ring r;
  // EXPECT_DEATH runs its statement in a child process, so the ring in this process is unchanged
  // and can be used by the following lines.
  EXPECT_DEATH((void)r.pop_front(), "empty ring");
  EXPECT_DEATH(r.push_back("a"), "without room");
  r.make_room(no_moves);
  const size_t a = r.push_back("a");
  r.remove(a);
  EXPECT_DEATH((void)r.remove(a), "holds no entry");
}

TEST(FcHashTable, InsertFindEraseAcrossCollidingRuns) {
  // Every key lands in the same bucket, so removal must shift the run back correctly.
  struct Same {
    // In a table of 16 buckets every key has home bucket 3, so the ten keys below fill buckets 3
    // to 12 as one probe run.
    uint32_t operator()(uint64_t) const { return 3; }
  };
  orblib::FcHashTable<uint64_t, size_t, Same> t;
  for (uint64_t k = 0; k < 10; ++k) EXPECT_TRUE(t.insert(k, k * 10));
  // A key already present has its value replaced, and insert returns false.
  EXPECT_FALSE(t.insert(4, 41));
  // The erased keys are the first, a middle one and the last of the run. A gap left inside it
  // would stop find() early and hide the keys behind it.
  for (uint64_t k : {0u, 4u, 9u}) EXPECT_TRUE(t.erase(k));
  EXPECT_FALSE(t.erase(4));
  for (uint64_t k = 0; k < 10; ++k) {
    const bool gone = k == 0 || k == 4 || k == 9;
    ASSERT_EQ(t.find(k) == nullptr, gone) << k;
    if (!gone) {
      EXPECT_EQ(*t.find(k), k * 10);
    }
  }
  EXPECT_EQ(t.size(), 7u);
  // Seven keys fit in the minimum of 16 buckets, which the table already has, so no rehash takes
  // place.
  t.shrink_to_fit();
  EXPECT_EQ(t.bucket_count(), 16u);
  EXPECT_EQ(*t.find(8), 80u);
}

using Cache = FastCacheCore<uint64_t, int>;

TEST(FastCache, StoringIntoAFullCacheDoublesItsCapacity) {
  Cache c(8);
  for (uint64_t k = 1; k <= 8; ++k) c.store(k, static_cast<int>(k));
  EXPECT_EQ(c.capacity(), 8u);
  // The ninth store finds 8 entries at capacity 8 and doubles to 16 before inserting, so keys 1 to
  // 8 all survive.
  c.store(9, 9);
  EXPECT_EQ(c.capacity(), 16u);
  EXPECT_EQ(c.len(), 9u);
  for (uint64_t k = 1; k <= 9; ++k) EXPECT_EQ(*c.get(k), static_cast<int>(k));
  // At capacity 16 the 17th distinct key doubles again.
  for (uint64_t k = 10; k <= 17; ++k) c.store(k, 0);
  EXPECT_EQ(c.capacity(), 32u);
  EXPECT_EQ(c.len(), 17u);
}

TEST(FastCache, GetOfTheMostRecentKeyLeavesTheRingUnchanged) {
  Cache c(8);
  c.store(1, 10);
  c.store(2, 20);
  const size_t len = c.ring().len(), head = c.ring().head();
  // Key 2 is already in the back slot, so promote() returns early and leaves no hole.
  EXPECT_EQ(*c.get(2), 20);
  EXPECT_EQ(c.ring().len(), len);
  EXPECT_EQ(c.ring().head(), head);
  EXPECT_EQ(c.ring().live(), 2u);
  // A get of the older key leaves a hole and moves it to the back.
  EXPECT_EQ(*c.get(1), 10);
  EXPECT_EQ(c.ring().len(), len + 1);
  EXPECT_EQ(c.get(3), nullptr);
}

TEST(FastCache, StoreOfACachedKeyReplacesItsValue) {
  Cache c(4);
  c.store(1, 10);
  // Storing a cached key promotes its entry and overwrites the value, so no second entry appears.
  c.store(1, 11);
  EXPECT_EQ(*c.get(1), 11);
  EXPECT_EQ(c.len(), 1u);
}

TEST(FastCache, HalvesOnTheHundredTwentyNinthIdlePassEvictingTheOldest) {
  Cache c(16);
  // Each store sees at most 15 entries, so the cache fills exactly to 16 without doubling.
  for (uint64_t k = 1; k <= 16; ++k) c.store(k, static_cast<int>(k));
  c.maintain();  // the stores themselves were use
  EXPECT_EQ(c.idle_passes(), 0u);
  for (int i = 0; i < 128; ++i) c.maintain();
  EXPECT_EQ(c.capacity(), 16u);
  EXPECT_EQ(c.len(), 16u);
  // The 128 passes above brought the count to 128; this one reaches 129, halves 16 to 8 and evicts
  // keys 1 to 8, the oldest.
  c.maintain();
  EXPECT_EQ(c.capacity(), 8u);
  EXPECT_EQ(c.len(), 8u);
  for (uint64_t k = 1; k <= 8; ++k) EXPECT_EQ(c.get(k), nullptr) << k;
  for (uint64_t k = 9; k <= 16; ++k) EXPECT_EQ(*c.get(k), static_cast<int>(k)) << k;
  // At 8 maintenance never changes the capacity.
  for (int i = 0; i < 300; ++i) c.maintain();
  EXPECT_EQ(c.capacity(), 8u);
  EXPECT_EQ(c.len(), 8u);
}

TEST(FastCache, EveryFurtherIdlePassHalvesAgainAndUseResetsTheCount) {
  Cache c(64);
  for (int i = 0; i < 128; ++i) c.maintain();
  EXPECT_EQ(c.capacity(), 64u);
  c.maintain();
  EXPECT_EQ(c.capacity(), 32u);
  // Use of half the capacity in a pass is not idle: the counter returns to 0.
  for (uint64_t k = 0; k < 16; ++k) c.store(k, 0);
  c.maintain();
  EXPECT_EQ(c.idle_passes(), 0u);
  EXPECT_EQ(c.capacity(), 32u);
  // Fifteen distinct keys (repeats count once) is below half of 32: idle.
  for (int round = 0; round < 3; ++round) {
    for (uint64_t k = 0; k < 15; ++k) EXPECT_NE(c.get(k), nullptr);
  }
  c.maintain();
  EXPECT_EQ(c.idle_passes(), 1u);
  // The count stands at 1, so the last of these passes brings it to 129 and halves 32 to 16. All
  // 16 entries still fit.
  for (int i = 0; i < 128; ++i) c.maintain();
  EXPECT_EQ(c.capacity(), 16u);
  // The count was not reset by the halving, so one more idle pass is enough to go from 16 to 8.
  c.maintain();
  EXPECT_EQ(c.capacity(), 8u);
  EXPECT_EQ(c.len(), 8u);
  // Key 15, never read, was the oldest; the survivors are the 8 most recently read.
  EXPECT_EQ(c.get(15), nullptr);
  for (uint64_t k = 7; k < 15; ++k) EXPECT_NE(c.get(k), nullptr) << k;
}

TEST(FastCache, SetCapacityEvictsTheOldestAndZeroDoesNotStick) {
  Cache c(8);
  for (uint64_t k = 1; k <= 6; ++k) c.store(k, 0);
  // Reading key 1 makes the order 2, 3, 4, 5, 6, 1, so a capacity of 2 keeps 6 and 1.
  c.get(1);
  c.set_capacity(2);
  EXPECT_EQ(c.len(), 2u);
  EXPECT_NE(c.get(6), nullptr);
  EXPECT_NE(c.get(1), nullptr);
  c.set_capacity(0);
  EXPECT_EQ(c.len(), 0u);
  // Doubling 0 would give 0, so store() raises the capacity to at least 1 and the entry has room.
  c.store(5, 5);
  EXPECT_EQ(c.capacity(), 1u);
  EXPECT_EQ(*c.get(5), 5);
  c.clear();
  EXPECT_EQ(c.get(5), nullptr);
  EXPECT_EQ(c.capacity(), 1u);
}

// A plain model of the rules: recency list, capacity, used set, idle counter.
struct Model {
  uint64_t capacity = 0;
  std::list<std::pair<uint64_t, int>> order;  // front = least recently used
  std::set<uint64_t> used;
  uint16_t idle = 0;

  std::list<std::pair<uint64_t, int>>::iterator find(uint64_t k) {
    return std::find_if(order.begin(), order.end(), [&](auto& e) { return e.first == k; });
  }
  std::optional<int> get(uint64_t k) {
    auto it = find(k);
    if (it == order.end()) return std::nullopt;
    // Splicing relinks the node at the back and keeps the iterator valid, so it can still be read
    // below.
    order.splice(order.end(), order, it);
    if (capacity > 8) used.insert(k);
    return it->second;
  }
  void store(uint64_t k, int v) {
    // Use is recorded against the capacity before any doubling, as in the cache: a store that
    // takes 8 to 16 is not counted.
    if (capacity > 8) used.insert(k);
    // The size never exceeds the capacity, so after doubling there is room for one more and the
    // model needs no eviction here.
    if (order.size() >= capacity) capacity = std::max<uint64_t>(1, capacity * 2);
    if (auto it = find(k); it != order.end()) order.erase(it);
    order.emplace_back(k, v);
  }
  void maintain() {
    // At 8 or below, both the idle count and the used set are left as they are, not reset.
    if (capacity <= 8) return;
    // The count stops at 65535 instead of wrapping to 0, matching the saturating add in the cache.
    idle = 2 * used.size() < capacity ? (idle == 65535 ? idle : idle + 1) : 0;
    used.clear();
    if (idle < 129) return;
    capacity /= 2;
    while (order.size() > capacity) order.pop_front();
  }
  void set_capacity(uint64_t n) {
    while (order.size() > n) order.pop_front();
    capacity = n;
  }
};

TEST(FastCache, AgreesWithAPlainModelOverRandomUse) {
  // The fixed seed gives the same sequence on each run, so the trial and step in a failure message
  // can be reproduced.
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 20; ++trial) {
    // Every third trial starts at 4, where use is not tracked; the others start at 16, where it
    // is.
    Cache c(trial % 3 == 0 ? 4 : 16);
    Model m;
    m.capacity = c.capacity();
    // Phases of heavy use over a key range that changes, then idle stretches.
    for (int step = 0; step < 4000; ++step) {
      // The range grows by 7 every 500 steps, from 4 up to 53 in the last phase, where step / 500
      // is 7.
      const uint64_t range = 4 + (step / 500) * 7 % 60;
      const uint64_t k = rng() % range;
      switch (rng() % 16) {
        case 0:
          // 140 passes without use exceed the 129 needed, so a capacity above 8 is sure to be
          // halved at least once.
          for (int i = 0; i < 140; ++i) {
            c.maintain();
            m.maintain();
          }
          break;
        case 1:
          c.maintain();
          m.maintain();
          break;
        case 2:
          if (rng() % 8 == 0) {
            const uint64_t n = rng() % 40;
            c.set_capacity(n);
            m.set_capacity(n);
          }
          break;
        default: {
          const int* got = c.get(k);
          const auto want = m.get(k);
          ASSERT_EQ(got != nullptr, want.has_value()) << "trial " << trial << " step " << step;
          if (got) {
            ASSERT_EQ(*got, *want);
          } else {
            const int v = static_cast<int>(rng() % 1000);
            // Stores happen only after a miss, so replacing a cached value is not exercised in
            // this test.
            c.store(k, v);
            m.store(k, v);
          }
        }
      }
      ASSERT_EQ(c.capacity(), m.capacity) << "trial " << trial << " step " << step;
      ASSERT_EQ(c.len(), m.order.size());
      ASSERT_EQ(c.idle_passes(), m.idle);
    }
    // Same recency order: evicting everything pops in model order.
    std::vector<uint64_t> want;
    for (auto& e : m.order) want.push_back(e.first);
    std::vector<uint64_t> got;
    // Popping the ring directly leaves the index of the cache stale, so this must be the last use
    // of c in the trial.
    auto& ring = const_cast<LooseRingQueue<Cache::Entry>&>(c.ring());
    while (!ring.is_empty()) got.push_back(ring.pop_front().key);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
