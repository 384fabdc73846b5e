// The shared conventions: errors and propagation, Debug text, numeric conversions, UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orblib/common/debug_text.h"
#include "orblib/common/error.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/common/type_name.h"
#include "orblib/common/utf8.h"

namespace {

struct ModErr {
  int code;
  std::string to_string() const { return fmt::format("mod failed with {}", code); }
};

std::expected<int, ModErr> half(int v) {
  if (v % 2) return std::unexpected(ModErr{v});
  return v / 2;
}

std::expected<int, orblib::Error> quarter(int v) {
  const int h = ORB_TRY(half(v));
  return ORB_TRY(half(h));
}

TEST(Error, TryPropagatesAndConvertsKeepingTheText) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto e = quarter(6);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "mod failed with 3");
  EXPECT_EQ(fmt::format("{}", e.error()), "mod failed with 3");
  EXPECT_EQ(fmt::format("x: {}", ModErr{4}), "x: mod failed with 4");
}

TEST(Error, ContextKeepsTheCause) {
  orblib::Error root("disk full");
  auto e = root.context("Sync db change error: disk full");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "disk full");
  EXPECT_EQ(root.cause(), nullptr);
}

struct Inner {
  double ratio;
  std::optional<uint32_t> id;
  ORB_DEBUG_FIELDS(Inner, ratio, id)
};
struct Outer {
  uint64_t a;
  std::string b;
  Inner inner;
  std::vector<int> list;
  bool flag;
  ORB_DEBUG_FIELDS(Outer, a, b, inner, list, flag)
};

TEST(DebugText, StructsNestAndQuoteStrings) {
  Outer o{1, "x\"y\n", Inner{1.0, 7}, {1, 2}, true};
  EXPECT_EQ(
      orblib::to_debug(o),
      R"(Outer { a: 1, b: "x\"y\n", inner: Inner { ratio: 1.0, id: Some(7) }, list: [1, 2], flag: true })");
  EXPECT_EQ(orblib::to_debug(Inner{0.5, std::nullopt}), "Inner { ratio: 0.5, id: None }");
}

TEST(DebugText, TuplesAndUnitVariants) {
  std::string out;
  orblib::DebugTuple(out, "FixedBinErr").field(std::string("bad")).finish();
  EXPECT_EQ(out, R"(FixedBinErr("bad"))");
  out.clear();
  orblib::DebugTuple(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
  EXPECT_EQ(orblib::to_debug(std::make_tuple(1, 2.5)), "(1, 2.5)");
}

TEST(DebugText, FloatsAsTheSystemWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {2.5e-7, "2.5e-7"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(orblib::to_debug(c.v), c.want) << c.want;
  EXPECT_EQ(orblib::to_debug(0.1f), "0.1");
  EXPECT_EQ(orblib::to_debug(1.0f), "1.0");
}

TEST(NumCast, SaturatingConversionsAtTheLimits) {
  EXPECT_EQ(orblib::sat_cast<uint8_t>(300), 255);
  EXPECT_EQ(orblib::sat_cast<uint8_t>(-1), 0);
  EXPECT_EQ(orblib::sat_cast<int8_t>(-300), -128);
  EXPECT_EQ(orblib::sat_cast<uint32_t>(NAN), 0u);
  EXPECT_EQ(orblib::sat_cast<int32_t>(NAN), 0);
  EXPECT_EQ(orblib::sat_cast<uint32_t>(-1.5), 0u);
  EXPECT_EQ(orblib::sat_cast<uint32_t>(1e20), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(orblib::sat_cast<uint64_t>(INFINITY), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(orblib::sat_cast<int64_t>(-INFINITY), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(orblib::sat_cast<uint16_t>(65535.9), 65535);
  EXPECT_EQ(orblib::sat_cast<int32_t>(2.9), 2);
  EXPECT_EQ(orblib::sat_cast<int32_t>(-2.9), -2);
  EXPECT_EQ(orblib::sat_cast<uint64_t>(uint64_t{1} << 63), uint64_t{1} << 63);
}

TEST(NumCast, CheckedAndSaturatingArithmetic) {
  EXPECT_EQ(orblib::checked_cast<uint16_t>(65535), std::optional<uint16_t>(65535));
  EXPECT_EQ(orblib::checked_cast<uint16_t>(65536), std::nullopt);
  EXPECT_EQ(orblib::checked_cast<uint32_t>(-1), std::nullopt);
  EXPECT_EQ(orblib::sat_add<uint16_t>(65530, 10), 65535);
  EXPECT_EQ(orblib::sat_sub<uint32_t>(3, 5), 0u);
  EXPECT_EQ(orblib::sat_mul<int32_t>(-70000, 70000), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(orblib::round_up_pow2(0, 4096), std::optional<uint64_t>(0));
  EXPECT_EQ(orblib::round_up_pow2(4097, 4096), std::optional<uint64_t>(8192));
  EXPECT_EQ(orblib::round_up_pow2(UINT64_MAX - 4095, 4096),
            std::optional<uint64_t>(UINT64_MAX - 4095));
  EXPECT_EQ(orblib::round_up_pow2(UINT64_MAX - 4094, 4096), std::nullopt) << "no wrap to zero";
}

TEST(TypeName, PrimitivesUseTheSystemsSpelling) {
  EXPECT_EQ(orblib::type_name<uint64_t>(), "u64");
  EXPECT_EQ(orblib::type_name<bool>(), "bool");
  EXPECT_EQ(orblib::type_name<std::vector<uint8_t>>(), "alloc::vec::Vec<u8>");
}

TEST(Utf8, ValidationTable) {
  using orblib::utf8::Utf8Error;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Utf8Error> err;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"ascii longer than a word", "hello, world and more", std::nullopt},
      {"two three four byte forms", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation", "ab\x80", Utf8Error{2, 1}},
      {"overlong slash", "\xC0\xAF", Utf8Error{0, 1}},
      {"overlong three byte", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"truncated at the end", "abc\xE4\xB8", Utf8Error{3, 0}},
      {"bad second continuation", "\xE4\xB8z", Utf8Error{0, 2}},
      {"F5 lead", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
  };
  for (const auto& c : cases) {
    auto r = orblib::utf8::validate(c.bytes);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.err) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  EXPECT_EQ(orblib::utf8::to_valid_lossy("a\x80z\xE4\xB8"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

}  // namespace
