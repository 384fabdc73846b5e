// Inline lists: ArrayAsList, HybridVec and in-place byte replacement.
#include <gtest/gtest.h>

#include <numeric>
#include <ranges>
#include <string>
#include <vector>

#include "orblib/utils/array_utils/array_as_list.h"
#include "orblib/utils/array_utils/hybrid_vec.h"
#include "orblib/utils/array_utils/vec_enhance.h"

namespace {

using orblib::ArrayAsList;
using orblib::HybridVec;
using orblib::VecEnhance;

// Counts live instances so that leaks and double destruction show.
struct Tracked {
  // Static, so it outlives a test; each test that uses it sets it to 0 first.
  static inline int live = 0;
  int v;
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  // A move counts as a new instance because the moved-from object still has to be destroyed.
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  // Assignment creates no object, so the count stays as it is.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
  friend bool operator==(const Tracked& a, const Tracked& b) { return a.v == b.v; }
};

// Spans have no operator==, so they are copied into vectors that EXPECT_EQ can compare and print.
std::vector<uint32_t> to_vec(std::span<const uint32_t> s) {
  return {s.begin(), s.end()};
}

TEST(ArrayAsList, PushPopIndexAndFirst) {
  ArrayAsList<uint64_t, 8> l;
  EXPECT_TRUE(l.is_empty());
  // An empty pop must leave the length alone: it is one unsigned byte here, and a decrement would
  // wrap it to 255.
  EXPECT_EQ(l.pop(), std::nullopt);
  for (uint64_t i = 1; i <= 8; ++i) l.push(i * 10);
  EXPECT_TRUE(l.is_full());
  EXPECT_EQ(l.first(), 10u);
  EXPECT_EQ(l[7], 80u);
  EXPECT_EQ(l.pop(), 80u);
  EXPECT_EQ(l.len(), 7u);
  EXPECT_EQ(l.as_slice().back(), 70u);
  l.clear();
  EXPECT_TRUE(l.is_empty());
  // The length is stored in one byte after the slots for small capacities.
  static_assert(sizeof(ArrayAsList<uint8_t, 16>) == 17);
}

TEST(ArrayAsList, ElementsAreDestroyedExactlyOnceOnEveryPath) {
  Tracked::live = 0;
  {
    ArrayAsList<Tracked, 4> l;
    l.push(Tracked(1));
    l.push(Tracked(2));
    l.push(Tracked(3));
    ArrayAsList<Tracked, 4> copy = l;
    ArrayAsList<Tracked, 4> moved = std::move(copy);
    EXPECT_TRUE(copy.is_empty());
    EXPECT_EQ(moved, l);
    // Three in `l` and three in `moved`. The move also destroyed the three moved-from elements of
    // `copy`; otherwise this would be 9.
    EXPECT_EQ(Tracked::live, 6);
    EXPECT_EQ(l.pop()->v, 3);
    EXPECT_EQ(Tracked::live, 5);
    copy = l;
    // Two in `l`, two in `copy` and three in `moved`. Assigning to the emptied `copy` shows that a
    // moved-from list can be used again.
    EXPECT_EQ(Tracked::live, 7);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ArrayAsList, OwningIterationMovesInOrderAndDropsTheRest) {
  Tracked::live = 0;
  {
    ArrayAsList<Tracked, 4> l;
    for (int i = 0; i < 4; ++i) l.push(Tracked(i));
    auto it = std::move(l).into_iter();
    EXPECT_TRUE(l.is_empty());
    EXPECT_EQ(it.next()->v, 0);
    EXPECT_EQ(it.next()->v, 1);
    EXPECT_EQ(it.remaining(), 2u);
    // The two taken elements died with their temporaries, leaving two in the iterator. Its
    // destructor must drop just those, which the final count of 0 confirms.
    EXPECT_EQ(Tracked::live, 2);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ArrayAsListDeathTest, BrokenInvariantsEndTheProcess) {
  ArrayAsList<uint32_t, 2> l;
  // The statement runs in a child process, so the list here is unchanged and the next push still
  // fills slot 0.
  EXPECT_DEATH((void)l.first(), "index out of bounds: the len is 0 but the index is 0");
  l.push(1);
  EXPECT_DEATH((void)l[1], "index out of bounds: the len is 1 but the index is 1");
  l.push(2);
  EXPECT_DEATH(l.push(3), "full list");
}

TEST(HybridVec, SixteenStayInlineTheSeventeenthSpillsToRoomForThirtyTwo) {
  HybridVec<uint32_t, 16> v;
  EXPECT_TRUE(v.is_inline());
  for (uint32_t i = 0; i < 16; ++i) v.push(i);
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(v.capacity(), 16u);
  // The first push beyond the inline room moves all 17 elements to the heap and doubles the
  // capacity from 16 to 32.
  v.push(16);
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), 32u);
  std::vector<uint32_t> want(17);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(to_vec(v.as_slice()), want);
  // Sixteen more pushes fit the spill allocation.
  const uint32_t* data = v.as_slice().data();
  for (uint32_t i = 17; i < 32; ++i) v.push(i);
  // An unchanged address shows that no reallocation took place: the values up to 31 bring the
  // length to exactly 32.
  EXPECT_EQ(v.as_slice().data(), data);

  while (v.pop()) {
  }
  EXPECT_TRUE(v.is_empty());
  // Once spilled, the list stays on the heap, whether it is emptied by pop or by clear.
  EXPECT_FALSE(v.is_inline());
  v.push(99);
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v[0], 99u);
  v.clear();
  EXPECT_FALSE(v.is_inline());
}

TEST(HybridVec, OneInlineElementThenTheHeapKeepsOrderOfOwnedValues) {
  Tracked::live = 0;
  {
    HybridVec<Tracked, 1> v;
    v.push(Tracked(1));
    EXPECT_TRUE(v.is_inline());
    v.push(Tracked(2));
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.capacity(), 2u);
    EXPECT_EQ(v[0].v, 1);
    EXPECT_EQ(v[1].v, 2);
    // The element moved out of the inline slot must have been destroyed during the spill; a leak
    // would make this 3.
    EXPECT_EQ(Tracked::live, 2);
    HybridVec<Tracked, 1> copy = v;
    EXPECT_EQ(copy, v);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(HybridVec, FromIterChoosesTheFormByTheReportedCount) {
  const std::vector<uint32_t> eight(8, 7), nine(9, 7), two(2, 7);
  auto a = HybridVec<uint32_t, 8>::from_iter(eight);
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(a.len(), 8u);
  auto b = HybridVec<uint32_t, 8>::from_iter(nine);
  EXPECT_FALSE(b.is_inline());
  // A reported count of 9 is expected to give exactly 9 slots, not the doubled 16 that pushing
  // would suggest.
  EXPECT_EQ(b.capacity(), 9u);
  auto c = HybridVec<uint32_t, 1>::from_iter(two);
  EXPECT_FALSE(c.is_inline());
  // Two elements get 4 slots here, whereas the test above reaches a capacity of 2 by pushing the
  // same number.
  EXPECT_EQ(c.capacity(), 4u);
  // A source that reports no count is collected inline and spills like pushes do.
  auto odd = std::views::iota(0u, 40u) | std::views::filter([](uint32_t x) { return x % 2; });
  auto d = HybridVec<uint32_t, 8>::from_iter(odd);
  EXPECT_FALSE(d.is_inline());
  // The filter keeps the odd values 1 to 39, which makes 20, with 39 at index 19.
  EXPECT_EQ(d.len(), 20u);
  EXPECT_EQ(d[19], 39u);
}

TEST(HybridVec, SliceActsOnEitherForm) {
  HybridVec<uint32_t, 4> v{1, 2, 3};
  EXPECT_EQ(to_vec(v.slice(1, 3)), (std::vector<uint32_t>{2, 3}));
  // A start equal to the length is valid and gives an empty slice.
  EXPECT_TRUE(v.slice(3, 3).empty());
  v.push(4);
  // The fourth element fills the inline room and this fifth one spills, so the next slice reads
  // from the heap.
  v.push(5);
  EXPECT_EQ(to_vec(v.slice(2, 5)), (std::vector<uint32_t>{3, 4, 5}));
}

TEST(HybridVecDeathTest, OutOfRangeAccessEndsTheProcess) {
  HybridVec<uint32_t, 2> v{1, 2};
  EXPECT_DEATH((void)v[2], "the len is 2 but the index is 2");
  // Both bounds lie within the length, so only their order is at fault.
  EXPECT_DEATH((void)v.slice(2, 1), "slice index starts at 2 but ends at 1");
  EXPECT_DEATH((void)v.slice(0, 3), "range end index 3 out of range for slice of length 2");
  // Spills to the heap, so that the index check is tested in that form too.
  v.push(3);
  EXPECT_DEATH((void)v[3], "the len is 3 but the index is 3");
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Replaces the bytes from `start` up to but not including `end`. In the first case "bc" goes and
// the tail "def" moves from index 3 to 5 to make room for four bytes; in the second it moves down
// to 2.
TEST(VecEnhance, ReplaceRangeGrowsShrinksInsertsAndRemoves) {
  struct Case {
    const char* name;
    std::string_view before;
    size_t start, end;
    std::string_view with;
    std::string_view after;
  };
  const Case cases[] = {
      {"longer replacement", "abcdef", 1, 3, "XYZW", "aXYZWdef"},
      {"shorter replacement", "abcdef", 1, 3, "X", "aXdef"},
      {"same length", "abcdef", 0, 2, "XY", "XYcdef"},
      {"empty range inserts", "abc", 3, 3, "de", "abcde"},
      {"empty replacement removes", "abcdef", 2, 5, "", "abf"},
      {"whole buffer", "abc", 0, 3, "Z", "Z"},
      {"into empty", "", 0, 0, "xyz", "xyz"},
  };
  for (const Case& c : cases) {
    auto buf = bytes(c.before);
    VecEnhance::replace_range(buf, c.start, c.end, bytes(c.with));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), c.after) << c.name;
  }
}

// The result must use the source bytes as they were before the call. In the first case "a" is
// replaced by "bcdef" and the old tail "bcdef" follows.
TEST(VecEnhance, ReplacementTakenFromTheBufferItself) {
  auto buf = bytes("abcdef");
  // Asks for spare capacity to be given up, so that growing from 6 to 10 bytes needs a new buffer
  // while the source still points into the old one.
  buf.shrink_to_fit();
  // Growing reallocates, and the source overlaps the moved tail.
  VecEnhance::replace_range(buf, 0, 1, std::span(buf).subspan(1, 5));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "bcdefbcdef");
  auto buf2 = bytes("abcdef");
  VecEnhance::replace_range(buf2, 0, 4, std::span(buf2).subspan(3, 2));
  // The source "de" straddles the end of the replaced range: "d" is in the part removed and "e" in
  // the tail "ef" that is kept.
  EXPECT_EQ(std::string(buf2.begin(), buf2.end()), "deef");
}

TEST(VecEnhanceDeathTest, InvalidRangeEndsTheProcess) {
  auto buf = bytes("abc");
  // The replacement is empty in both calls, so the range is checked even when there is nothing to
  // insert.
  EXPECT_DEATH(VecEnhance::replace_range(buf, 2, 1, {}), "slice index starts at 2 but ends at 1");
  EXPECT_DEATH(VecEnhance::replace_range(buf, 1, 4, {}),
               "range end index 4 out of range for slice of length 3");
}

}  // namespace
