// Number batches, sorted lists, front-coded byte lists and the storage error texts.
#include "orblib/storage/num_compactor.h"

#include <gtest/gtest.h>

#include <random>

#include "orblib/common/debug_text.h"
#include "orblib/storage/sorted_delta_list.h"
#include "orblib/test_support/child_process.h"

namespace {

namespace nc = orblib::num_compactor;
using orblib::NumCompactorErr;
using orblib::StorageErr;
using Bytes = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

TEST(NumCompactor, DecodesTheFormatExamples) {
  struct Case {
    const char* why;
    Bytes data;
    uint64_t count;
    U32s values;
    size_t len;
  };
  const Case cases[] = {
      {"width 0: every value is the base", {0x00, 7}, 5, {7, 7, 7, 7, 7}, 2},
      {"width 1, one unit", {0x04, 10, 0x05}, 8, {11, 10, 11, 10, 10, 10, 10, 10}, 3},
      {"raw batch cut to the values needed", {0xFC, 1, 0, 0, 0, 2, 0, 0, 0}, 2, {1, 2}, 9},
      {"length varint 0 means 4 units", {0x03, 0x00, 9}, 32, U32s(32, 9), 3},
      {"nothing needed, nothing read", {}, 0, {}, 0},
      {"base + offset wraps", {0x7C, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0, 0, 0}, 1, {1}, 10},
  };
  for (const auto& c : cases) {
    U32s out{99};  // appended to
    auto n = nc::decode_u32(c.count, c.data, out);
    ASSERT_TRUE(n) << c.why << ": " << n.error().to_string();
    EXPECT_EQ(*n, c.len) << c.why;
    U32s want{99};
    want.insert(want.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(out, want) << c.why;
  }
  auto sorted = nc::decode_sorted_u32(4, Bytes{0x05, 0x00, 0x03}).value();
  EXPECT_EQ(sorted.values, (U32s{5, 8, 11, 14}));
  EXPECT_EQ(sorted.len, 3u);
  EXPECT_EQ(nc::decode_sorted_u32(1, Bytes{0xAC, 0x02}).value().values, U32s{300});
}

TEST(NumCompactor, RejectsDamagedBatches) {
  struct Case {
    const char* why;
    Bytes data;
    uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {"unknown batch type", {0x80}, 1, "BitCodingError: Unknown num BatchType"},
      {"largest invalid type", {0xFB, 0x00}, 1, "BitCodingError: Unknown num BatchType"},
      {"too few packed bytes", {0x04, 10}, 8, "Data err: Wrong compact u32 data"},
      {"no header", {}, 1, "Data err: Wrong compact u32 data"},
      {"raw batch cut short", {0xFC, 1, 0, 0}, 1, "Data err: Wrong compact u32 data"},
      {"second batch missing", {0x00, 1}, 9, "Data err: Wrong compact u32 data"},
      {"length varint cut",
       {0x03, 0x80},
       40,
       "Fts const size serialize err: CompactIntError: reach unexpected end when read varint"},
      {"a count no list can hold", {0x00, 0}, nc::kMaxCount + 1, "Data err: Num count too large"},
  };
  for (const auto& c : cases) {
    U32s out;
    auto r = nc::decode_u32(c.count, c.data, out);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }
  EXPECT_EQ(nc::decode_sorted_u32(2, Bytes{0x05}).error().to_string(),
            "Num compactor err: Data err: Wrong compact u32 data");
}

TEST(NumCompactor, EncoderRoundTrips) {
  std::mt19937 rng(4);
  const std::vector<U32s> lists = {
      {},
      {0},
      {0xFFFFFFFF, 0, 0xFFFFFFFF},  // the full range takes raw batches
      U32s(1000, 42),
      [&] {
        U32s v(777);
        for (auto& x : v) x = rng() % 300;
        return v;
      }(),
      [&] {
        U32s v(300);
        for (auto& x : v) x = rng();
        return v;
      }(),
  };
  for (const auto& values : lists) {
    Bytes b;
    nc::encode_u32(values, b);
    b.push_back(0xEE);  // not consumed
    U32s out;
    EXPECT_EQ(nc::decode_u32(values.size(), b, out).value(), b.size() - 1);
    EXPECT_EQ(out, values);

    U32s sorted = values;
    std::sort(sorted.begin(), sorted.end());
    Bytes s;
    nc::encode_sorted_u32(sorted, s);
    auto back = nc::decode_sorted_u32(sorted.size(), s).value();
    EXPECT_EQ(back.values, sorted);
    EXPECT_EQ(back.len, s.size());
  }
}

std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return std::vector<std::string_view>(v.begin(), v.end());
}

orblib::SortedDeltaBytesListCoreRaw make_list(const U32s& shared, const U32s& suffix, Bytes block) {
  return orblib::SortedDeltaBytesListCoreRaw(std::vector<uint16_t>(shared.begin(), shared.end()),
                                             std::vector<uint16_t>(suffix.begin(), suffix.end()),
                                             std::move(block));
}

TEST(SortedDeltaList, FrontCodingAndSeeking) {
  const std::vector<std::string> items{"apple", "apply", "banana"};
  U32s shared, suffix;
  Bytes block;
  orblib::SortedDeltaBytesListCoreRaw::encode(views(items), shared, suffix, block);
  EXPECT_EQ(shared, (U32s{0, 4, 0}));
  EXPECT_EQ(suffix, (U32s{5, 1, 6}));
  EXPECT_EQ(std::string(block.begin(), block.end()), "appleybanana");

  auto list = make_list(shared, suffix, block);
  ASSERT_TRUE(list.verify(3));
  list.seek(2);
  EXPECT_EQ(list.get_str(), "banana");
  list.seek(1);
  EXPECT_EQ(list.get_str(), "apply");
  list.seek(0);
  EXPECT_EQ(list.get_str(), "apple");
  list.seek(7);  // past the end: unchanged
  EXPECT_EQ(list.get_str(), "apple");

  // Moving the list keeps an owned block valid.
  auto moved = std::move(list);
  moved.seek(2);
  EXPECT_EQ(moved.get_str(), "banana");
}

TEST(SortedDeltaList, VerifyRefusesDamage) {
  const std::string list_type =
      "Fts const size serialize err: Unexpected end when deserialize "
      "orblib::utils::collections::sorted_list::sorted_delta_list::SortedDeltaBytesListCoreRaw<"
      "orblib::utils::collections::sorted_list::sorted_delta_list_types::"
      "SortedDeltaBytesListDeltaIntC<u16>> from data.";
  const Bytes apple{'a', 'p', 'p', 'l', 'e', 'y'};
  struct Case {
    const char* why;
    U32s shared, suffix;
    Bytes block;
    size_t count;
    std::string text;
  };
  const Case cases[] = {
      {"shares more than the previous item has", {0, 6}, {5, 1}, apple, 2, list_type},
      {"suffixes longer than the block", {0, 4}, {5, 2}, apple, 2, list_type},
      {"suffixes shorter than the block", {0}, {5}, apple, 1, list_type},
      {"wrong count", {0, 4}, {5, 1}, apple, 3, "Data err: Bytes column count unmatch"},
  };
  for (const auto& c : cases) {
    auto list = make_list(c.shared, c.suffix, c.block);
    auto r = list.verify(c.count);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }

  auto child = orblib::test_support::run_in_child([] {
    auto bad = make_list({0}, {2}, Bytes{0xC3, 0x28});
    auto r = bad.verify(1);
    if (r || r.error().to_string() != "Data err: Sorted bytes column data invalid") _exit(3);
    bad.seek(0);
    if (!bad.get_str().empty()) _exit(4);
  });
  EXPECT_EQ(child.exit_code, 0) << child.out;
  EXPECT_NE(
      child.out.find("ERROR [orblib::utils::collections::sorted_list::sorted_delta_list_types] "
                     "Verify sorted str unpacked data error: "),
      std::string::npos)
      << child.out;
  EXPECT_NE(
      child.out.find("SortedDeltaListItemStr get method encounter illegal utf8 bytes: [195, 40]"),
      std::string::npos)
      << child.out;
}

TEST(StorageErrors, TextsAndDebugForms) {
  using orblib::CompactIntErr;
  using orblib::CSSerializeErr;
  const auto cs = CSSerializeErr::unexpected_data_end("u64");
  EXPECT_EQ(NumCompactorErr::cs(cs).to_string(),
            "Fts const size serialize err: Unexpected end when deserialize u64 from data.");
  EXPECT_EQ(NumCompactorErr::compact_int(CompactIntErr::Kind::VarintIllegalData).to_string(),
            "Compact int err: reach illegal data when read varint");
  EXPECT_EQ(NumCompactorErr::data("x").to_string(), "Data err: x");
  EXPECT_EQ(NumCompactorErr::bit_coding("y").to_string(), "BitCodingError: y");
  EXPECT_EQ(orblib::to_debug(NumCompactorErr::data("x")), "DataErr(\"x\")");

  EXPECT_EQ(StorageErr::data("d").to_string(), "Data err: d");
  EXPECT_EQ(StorageErr::cs(cs).to_string(),
            "Fts const size serialize err: Unexpected end when deserialize u64 from data.");
  EXPECT_EQ(StorageErr::num(NumCompactorErr::data("x")).to_string(),
            "Num compactor err: Data err: x");
  EXPECT_EQ(StorageErr::io(orblib::io::IoError::unexpected_eof()).to_string(),
            "IO err: failed to fill whole buffer");
  EXPECT_EQ(StorageErr::err(orblib::Error("e")).to_string(), "Err: e");
  EXPECT_EQ(orblib::to_debug(StorageErr::num(NumCompactorErr::bit_coding("b"))),
            "NumCompactorErr(BitCodingError(\"b\"))");
  EXPECT_EQ(StorageErr::num(NumCompactorErr::data("x")).source()->message(), "Data err: x");
  EXPECT_FALSE(StorageErr::data("d").source());
  EXPECT_FALSE(NumCompactorErr::data("x").source());
  EXPECT_EQ(NumCompactorErr::cs(cs).source()->message(),
            "Unexpected end when deserialize u64 from data.");
}

}  // namespace
