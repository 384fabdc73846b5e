// Small collections: bit flags, fixed-size rows, sequence lists, runs and byte widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orblib/test_support/child_process.h"
#include "orblib/utils/array_utils/array_as_list.h"
#include "orblib/utils/collection_helper/group_consecutive.h"
#include "orblib/utils/collections/one_bit_flags.h"
#include "orblib/utils/collections/row_list.h"
#include "orblib/utils/compact_arr_list.h"
#include "orblib/utils/iterator_tools/iterator_consumer.h"

namespace {

using orblib::OneBitFlags;
using orblib::RowList;
using orblib::collection_helper::ConsecutiveRun;
using orblib::collection_helper::group_consecutive;

// Copies a span into a vector, because std::span has no operator== for EXPECT_EQ to use.
std::vector<uint8_t> raw(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Walks one set through growth, repeated sets, clearing and a reset, checking the raw bytes next
// to the count so that the two cannot drift apart unnoticed.
TEST(OneBitFlags, SetGrowsKeepsAnExactCountAndNeverShrinks) {
  OneBitFlags f;
  f.set(9, true);
  // Bit 9 is in byte 9 / 8 = 1 under the mask 0x80 >> 1 = 0x40; byte 0 is only filler from the
  // growth.
  EXPECT_EQ(raw(f.bytes()), (std::vector<uint8_t>{0x00, 0x40}));
  EXPECT_EQ(f.count(), 1u);
  f.set(9, true);
  EXPECT_EQ(f.count(), 1u);
  EXPECT_TRUE(f.get(9));
  EXPECT_FALSE(f.get(8));
  // Bit 100 would be in byte 12, beyond the two bytes held, so it reads as unset.
  EXPECT_FALSE(f.get(100));
  f.set(9, false);
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(raw(f.bytes()), (std::vector<uint8_t>{0x00, 0x00}));
  // Clearing a bit that was never set still grows the bytes but leaves the count.
  f.set(30, false);
  // Bit 30 is in byte 3, hence four bytes.
  EXPECT_EQ(f.bytes().size(), 4u);
  EXPECT_EQ(f.count(), 0u);
  f.set(0, true);
  EXPECT_EQ(f.bytes()[0], 0x80);
  f.reset_zeroed(3);
  // The reset goes from four bytes to three, so it can also reduce the length, and it drops the
  // bit set just before.
  EXPECT_EQ(raw(f.bytes()), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(f.count(), 0u);
}

// Only bits 7 and 16 are set, each at a byte edge, so the cases show whether the masks for the
// first and last byte are off by one.
TEST(OneBitFlags, AnyInRangeIsRelativeToTheBase) {
  OneBitFlags f;
  f.reset_zeroed(4);
  f.set(7, true);   // last bit of byte 0
  f.set(16, true);  // first bit of byte 2
  struct Case {
    size_t start, end, base;
    bool want;
  } cases[] = {
      {0, 7, 0, false},  {0, 8, 0, true},       {7, 8, 0, true},        {8, 16, 0, false},
      {8, 17, 0, true},  {17, 32, 0, false},    {10, 17, 10, false},    {10, 18, 10, true},
      {10, 17, 3, true}, {108, 200, 100, true}, {117, 200, 100, false}, {5, 5, 0, false},
      {9, 3, 0, false},  {0, 1000, 0, true},  // beyond the bytes held
      {2, 8, 5, false},                       // start below the base
  };
  // With base 10, the range 10..17 covers bits 0 to 6 and misses bit 7, while 10..18 reaches it.
  // With base 100, 108..200 becomes 8..100, is capped at the 32 bits held and finds bit 16.
  for (const Case& c : cases) {
    EXPECT_EQ(f.any_in_range(c.start, c.end, c.base), c.want)
        << c.start << ".." << c.end << " base " << c.base;
  }
  // A default-constructed set holds no bytes, so the capped range is empty.
  EXPECT_FALSE(OneBitFlags().any_in_range(0, 64, 0));
}

TEST(GroupConsecutive, RunsOfU32) {
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<ConsecutiveRun> want;
  };
  // The largest u32: adding one would wrap to 0, so the case with kMax - 1, kMax, 0, 1 must split
  // between kMax and 0.
  const uint32_t kMax = 0xFFFFFFFF;
  const Case cases[] = {
      {"repeat starts a new run", {3, 4, 5, 7, 7, 8}, {{3, 3}, {7, 1}, {7, 2}}},
      {"empty", {}, {}},
      {"single", {0}, {{0, 1}}},
      {"descending", {5, 4}, {{5, 1}, {4, 1}}},
      {"nothing follows the largest value", {kMax - 1, kMax, 0, 1}, {{kMax - 1, 2}, {0, 2}}},
      {"largest alone", {kMax, kMax}, {{kMax, 1}, {kMax, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(group_consecutive(c.in), c.want) << c.name;

  // An ArrayAsList passed as an rvalue goes through the same range overload as the vectors above.
  orblib::ArrayAsList<uint32_t, 16> list;
  for (uint32_t v : {10u, 11u, 13u}) list.push(v);
  EXPECT_EQ(group_consecutive(std::move(list)), (std::vector<ConsecutiveRun>{{10, 2}, {13, 1}}));
}

// Covers the overload that moves whole records into groups. The repeated key 5 splits "b" from
// "c", and key 0 after the largest u64 starts a new group.
TEST(GroupConsecutive, RecordsByU64Key) {
  struct Node {
    uint64_t id;
    std::string name;
  };
  const uint64_t kMax = ~uint64_t{0};
  std::vector<Node> nodes{{4, "a"}, {5, "b"}, {5, "c"}, {kMax, "d"}, {0, "e"}, {1, "f"}};
  auto groups = group_consecutive(std::move(nodes), [](const Node& n) { return n.id; });
  // Node has no operator==, so only the names are compared; they also show that order is kept
  // within and across groups.
  std::vector<std::vector<std::string>> names;
  for (auto& g : groups) {
    names.emplace_back();
    for (auto& n : g) names.back().push_back(n.name);
  }
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}, {"e", "f"}}));
  EXPECT_TRUE(group_consecutive(std::vector<Node>{}, [](const Node& n) { return n.id; }).empty());
}

// The width is the number of bytes a value needs, but never less than the width passed in: 0x1234
// raises 1 to 2, while 0 leaves 5 alone. 1 << 56 needs 8 bytes and one less needs 7. Zero needs
// none, so width 0 stays 0.
TEST(IteratorConsumer, FitByteWidthOnlyRaises) {
  using orblib::iterator_consumer::fit_byte_width;
  struct Case {
    uint64_t v;
    uint8_t width, want;
  } cases[] = {
      {0x1234, 1, 2},
      {0xFF, 2, 2},
      {0, 0, 0},
      {0xFF, 0, 1},
      {0x100, 0, 2},
      {1ull << 56, 3, 8},
      {(1ull << 56) - 1, 0, 7},
      {~0ull, 8, 8},
      {0, 5, 5},
  };
  for (const Case& c : cases) {
    // A copy is passed because the function updates its argument; the result is checked both as
    // the return value and in w.
    uint8_t w = c.width;
    EXPECT_EQ(fit_byte_width(c.v, w), c.want) << std::hex << c.v;
    EXPECT_EQ(w, c.want);
  }
}

// push returns the index of the new sequence. The empty one takes an index but no elements, so
// three sequences share 3 + 0 + 1 = 4 flat values.
TEST(CompactArrList, SequencesShareOneFlatVector) {
  orblib::CompactArrList<uint16_t> l;
  EXPECT_EQ(l.push(std::vector<uint16_t>{1, 2, 3}), 0u);
  EXPECT_EQ(l.push(std::vector<uint16_t>{}), 1u);
  EXPECT_EQ(l.push(std::vector<uint16_t>{9}), 2u);
  EXPECT_EQ(l.len(), 3u);
  EXPECT_EQ(l.flat().size(), 4u);
  EXPECT_TRUE(l.item(1).empty());
  EXPECT_EQ(l.item(2)[0], 9);
  EXPECT_EQ(l.item(0).size(), 3u);
  // slice takes a start and a length over the flat values, across sequence borders: (2, 2) is {3,
  // 9}.
  EXPECT_EQ(l.slice(2, 2)[1], 9);
}

TEST(CompactArrList, ItemAsTextLogsIllegalUtf8) {
  // The child's output is captured so that the log line can be checked. Failures inside it are
  // reported through exit codes: 3 for the valid text, 4 for the invalid one.
  auto r = orblib::test_support::run_in_child([] {
    orblib::CompactArrList<uint8_t> l;
    const std::string ok = "héllo";
    l.push(std::span(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
    // 0xFF never occurs in UTF-8. The item must come back as empty text, and its bytes appear in
    // the log in decimal, 97 and 255.
    l.push(std::vector<uint8_t>{0x61, 0xFF});
    if (l.item_str(0) != ok) _exit(3);
    if (!l.item_str(1).empty()) _exit(4);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("ERROR [orblib::utils::compact_arr_list] SortedDeltaListItemStr get "
                       "method encounter illegal utf8 bytes: [97, 255]\n"),
            std::string::npos)
      << r.out;
}

// EXPECT_DEATH runs its statement in a child process and matches the text against stderr, so the
// list here survives all three checks.
TEST(CompactArrListDeathTest, OutOfBoundsEndsTheProcess) {
  orblib::CompactArrList<uint32_t> l;
  l.push(std::vector<uint32_t>{1, 2});
  EXPECT_DEATH((void)l.item(1), "the len is 1 but the index is 1");
  EXPECT_DEATH((void)l.slice(1, 2), "range end index 3 out of range for slice of length 2");
  // The start is the largest size_t, so adding the length 2 would wrap to 1; this must be reported
  // as an overflow, not accepted as a small range end.
  EXPECT_DEATH((void)l.slice(~size_t{0}, 2), "overflows");
}

// Rows are 4 bytes wide. Growing from one row to three must keep the first and zero the others.
TEST(RowList, ResizeZeroesAndRowsStartAtTheColumn) {
  RowList rows(4, 8);
  EXPECT_TRUE(rows.is_empty());
  rows.push(std::vector<uint8_t>{1, 2, 3, 4});
  rows.resize(3);
  EXPECT_EQ(rows.len(), 3u);
  EXPECT_EQ(raw(rows.row(2)), (std::vector<uint8_t>{0, 0, 0, 0}));
  rows.row_mut(1)[3] = 7;
  std::vector<std::vector<uint8_t>> got;
  // Rows 0 and 1, each from column 2 on: {1, 2, 3, 4} gives {3, 4}, and {0, 0, 0, 7} gives {0, 7}.
  for (auto r : rows.rows(0, 2, 2)) got.push_back(raw(r));
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{3, 4}, {0, 7}}));
  rows.resize(1);
  EXPECT_EQ(rows.as_bytes().size(), 4u);
}

TEST(RowListDeathTest, RowPastTheBufferEndsTheProcess) {
  RowList rows(4);
  rows.resize(2);
  // Row 2 would take bytes 8 to 12, but two rows of 4 hold only 8.
  EXPECT_DEATH((void)rows.row(2), "range end index 12 out of range for slice of length 8");
  EXPECT_DEATH(
      {
        for (auto r : rows.rows(1, 3)) (void)r;
      },
      "range end index 12");
  // Column 5 lies beyond the row width of 4, so the call ends the process although row 0 exists.
  EXPECT_DEATH((void)rows.rows(0, 1, 5), "column 5");
}

}  // namespace
