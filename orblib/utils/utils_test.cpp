// Small utilities: narrowings, byte comparisons, big-endian reads, readers, time, loop limit.
#include <gtest/gtest.h>

#include <numeric>

#include "orblib/common/common_tools.h"
#include "orblib/common/debug_text.h"
#include "orblib/io/mem_reader.h"
#include "orblib/test_support/child_process.h"
#include "orblib/time/timestamp.h"
#include "orblib/utils/base64/base64.h"
#include "orblib/utils/bytes_tools.h"
#include "orblib/utils/sequence_tools/common.h"
#include "orblib/utils/timed_record.h"

namespace {

namespace st = orblib::sequence_tools;
namespace bt = orblib::bytes_tools;
using orblib::CompactIntErr;

TEST(SequenceTools, NarrowingsAtTheirLimits) {
  EXPECT_EQ(st::to_u16_len(0xFFFF).value(), 0xFFFF);
  EXPECT_EQ(st::to_u16_len(0x10000).error().message(), "Len exceed");
  EXPECT_EQ(st::size_to_u16(0xFFFF).value(), 0xFFFF);
  EXPECT_EQ(st::size_to_u16(0x10000).error().message(), "Failed to cast num from usize");
  EXPECT_EQ(st::size_to_u32(0xFFFFFFFFull).value(), 0xFFFFFFFFu);
  EXPECT_EQ(st::size_to_u32(0x100000000ull).error().message(), "Failed to cast num from usize");
  EXPECT_EQ(st::u64_to_u32(0xFFFFFFFFull).value(), 0xFFFFFFFFu);
  EXPECT_EQ(st::u64_to_u32(0x100000000ull).error().message(), "Failed to cast num from u64");
  EXPECT_EQ(st::u64_to_u32_checked(7), 7u);
}

TEST(SequenceTools, FailuresAreLoggedAtWarnButLenExceedIsNot) {
  auto r = orblib::test_support::run_in_child([] {
    (void)st::u64_to_u32(1ull << 40);
    (void)st::size_to_u32(1ull << 40);
    (void)st::to_u16_len(1 << 20);
  });
  EXPECT_NE(
      r.out.find("WARN  [orblib::utils::sequence_tools::common] Failed to cast num from u64\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("] Failed to cast num from usize\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Len exceed"), std::string::npos) << r.out;
}

TEST(SequenceToolsDeathTest, CheckedNarrowingEndsTheProcess) {
  EXPECT_DEATH((void)st::u64_to_u32_checked(1ull << 33), "Failed to cast num from u64");
}

TEST(Base64, CanonicalTextOnly) {
  namespace b64 = orblib::base64;
  const std::pair<std::vector<uint8_t>, std::string_view> round[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{1, 2, 3, 4}, "AQIDBA=="},
  };
  for (const auto& [bytes, text] : round) {
    EXPECT_EQ(b64::encode(bytes), text);
    EXPECT_EQ(b64::decode(text).value(), bytes) << text;
  }
  // Padding that is missing, misplaced or too long; trailing bits; foreign characters.
  for (std::string_view bad : {"Zg", "Zg=", "====", "QQ=", "Q===", "Zg==Zg==", "Zh==", "Zm9=",
                               "Zm-v", "Zm9v\n", "Z=g=", "Zm 9"}) {
    EXPECT_FALSE(b64::decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(b64::decode("Zh==").error().message(), "base64: non-zero trailing bits at offset 1");
}

TEST(BytesTools, CommonPrefixAndSuffix) {
  std::vector<uint8_t> a(100), b;
  std::iota(a.begin(), a.end(), 0);
  b = a;
  EXPECT_EQ(bt::common_prefix_len(a, b), 100u);
  EXPECT_EQ(bt::common_suffix_len(a, b), 100u);
  b[70] ^= 0xFF;
  EXPECT_EQ(bt::common_prefix_len(a, b), 70u);
  EXPECT_EQ(bt::common_suffix_len(a, b), 29u);
  // Differences inside and across 64-byte blocks of a long sequence.
  std::vector<uint8_t> c(1000, 7), d(1000, 7);
  for (size_t pos : {0u, 63u, 64u, 130u, 999u}) {
    auto e = d;
    e[pos] = 8;
    EXPECT_EQ(bt::common_prefix_len(c, e), pos) << pos;
    EXPECT_EQ(bt::common_suffix_len(c, e), 999 - pos) << pos;
  }
  EXPECT_EQ(bt::common_prefix_len({}, {}), 0u);
}

TEST(BytesTools, ReadBeUint) {
  const std::vector<uint8_t> four{0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(bt::read_be_uint(four, 3).value(), 0x010203u);
  EXPECT_EQ(bt::read_be_uint(four, 4).value(), 0x01020304u);
  EXPECT_EQ(bt::read_be_uint(four, 0).value(), 0u);
  const std::vector<uint8_t> three{1, 2, 3};
  EXPECT_EQ(bt::read_be_uint(three, 4).error(), CompactIntErr::Kind::ReadBufLen);
  EXPECT_EQ(bt::read_be_uint(four, 5).error(), CompactIntErr::Kind::ReadOverflow);
  EXPECT_EQ(bt::read_be_uint(four, 5).error().to_string(),
            "try Read int from bytes with len which will cause value overflow.");
}

TEST(CompactIntErrText, DisplayAndDebug) {
  EXPECT_EQ(CompactIntErr(CompactIntErr::Kind::VarintIllegalData).to_string(),
            "reach illegal data when read varint");
  EXPECT_EQ(orblib::to_debug(CompactIntErr(CompactIntErr::Kind::ReadBufLen)), "ReadBufLen");
  EXPECT_EQ(orblib::to_debug(CompactIntErr::fixed_bin("eof")), R"(FixedBinErr("eof"))");
  EXPECT_EQ(CompactIntErr::fixed_bin("eof").to_string(), "fixbin err: eof");
}

TEST(Readers, SliceReaderSeeksAndReads) {
  std::vector<uint8_t> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  orblib::SliceReader r(bytes);
  std::array<uint8_t, 5> buf{};
  EXPECT_EQ(r.seek(orblib::io::SeekFrom::start(20)).value(), 20u);
  EXPECT_EQ(r.read(buf).value(), 0u);
  EXPECT_EQ(r.seek(orblib::io::SeekFrom::end(-3)).value(), 7u);
  EXPECT_EQ(r.read(buf).value(), 3u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[2], 9);
  EXPECT_FALSE(r.seek(orblib::io::SeekFrom::current(-100)));
  ASSERT_TRUE(r.rewind());
  std::array<uint8_t, 11> big{};
  auto exact = r.read_exact(big);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind, orblib::io::IoError::Kind::UnexpectedEof);
}

TEST(Readers, SharedReaderKeepsTheBufferAndChecksText) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'o', 'k', 0xFF});
  orblib::SharedBytesReader r(bytes);
  bytes.reset();
  std::string text = "keep";
  EXPECT_FALSE(r.read_to_string(text));
  EXPECT_EQ(text, "keep");
  ASSERT_TRUE(r.rewind());
  std::vector<uint8_t> all;
  EXPECT_EQ(r.read_to_end(all).value(), 3u);
  std::array<uint8_t, 2> a{}, b{};
  ASSERT_TRUE(r.rewind());
  std::array<std::span<uint8_t>, 3> bufs{std::span<uint8_t>{}, a, b};
  EXPECT_EQ(r.read_vectored(bufs).value(), 2u);  // only the first non-empty buffer
  EXPECT_EQ(r.position(), 2u);
}

TEST(Timestamp, NeverNegative) {
  using namespace std::chrono;
  EXPECT_EQ(orblib::timestamp_ms_from(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(orblib::timestamp_ms_from(system_clock::time_point(milliseconds(1500))), 1500u);
  EXPECT_GT(orblib::timestamp_ms_now(), 1'700'000'000'000u);
}

TEST(TimedRecord, ResetClearsEverythingAndStamps) {
  auto owner = std::make_shared<int>(1);
  orblib::TimedRecord<int, int> r;
  r.owner = owner;
  r.payload.list = {1, 2};
  r.payload.texts = {"a", "b", "c"};
  r.counter = 9;
  orblib::reset_timed_record(r);
  EXPECT_TRUE(r.payload.list.empty());
  EXPECT_TRUE(r.payload.texts[1].empty());
  EXPECT_TRUE(r.owner.expired());
  EXPECT_EQ(r.counter, 0u);
  EXPECT_GT(r.payload.timestamp_ms, 0u);
}

TEST(LoopLimit, SpentBudgetWarnsOnce) {
  auto r = orblib::test_support::run_in_child([] {
    orblib::common_tools::LoopLimit limit(3);
    int iterations = 0;
    while (limit.next()) ++iterations;
    (void)limit.next();
    if (iterations != 3) ::_exit(3);
  });
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("WARN  [orblib::common::common_tools] Loop reach limit\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Loop reach limit"), r.out.rfind("Loop reach limit")) << "warned twice";
}

}  // namespace
