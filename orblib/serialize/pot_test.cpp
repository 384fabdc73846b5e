// The self-describing encoding: golden bytes, round trips at the limits, strict rejection.
#include "orblib/serialize/pot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace pot = orblib::pot;
using pot::PotErr;
using pot::Value;
using Bytes = std::vector<uint8_t>;

// Spells the header bytes out instead of using kHeader, so a change to that constant makes the
// golden comparisons fail rather than passing unnoticed.
Bytes with_header(Bytes body) {
  Bytes b{0x50, 0x6F, 0x74, 0x00};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Value sym(std::string s) {
  return Value{pot::Symbol{std::move(s)}};
}

// Works in both directions against one hand-written byte string: the writer has to produce it, and
// the decoder has to read it and encode it back to the same bytes.
TEST(Pot, IconRecordGoldenBytes) {
  pot::PotWriter w;
  w.begin_map(3);
  w.write_symbol("app_path");
  w.write_str("/A");
  w.write_symbol("icon_mtime");
  w.write_uint(0);
  w.write_symbol("webp");
  w.begin_sequence(2);
  w.write_uint(7);
  w.write_uint(255);
  // 0xA3 is kind 5 with argument 3. The symbol "app_path" has 8 bytes, so its argument is 16: the
  // low four bits are 0, bit 4 is set, and 16 >> 4 = 1 follows, giving D0 01.
  Bytes want = with_header({0xA3, 0xD0, 0x01});
  for (char c : std::string_view("app_path")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0xE2, '/', 'A', 0xD4, 0x01});
  for (char c : std::string_view("icon_mtime")) want.push_back(static_cast<uint8_t>(c));
  // 0xC8 is a symbol with argument 8, so 4 bytes of name. 0x82 opens the two-element sequence, in
  // which each number takes two atom bytes, 0x40 and its value.
  want.insert(want.end(), {0x40, 0x00, 0xC8, 'w', 'e', 'b', 'p', 0x82, 0x40, 7, 0x40, 0xFF});
  EXPECT_EQ(w.bytes(), want);

  auto v = pot::decode(want).value();
  EXPECT_EQ(v.find("app_path")->as_str(), "/A");
  EXPECT_EQ(v.find("icon_mtime")->as_integer<uint64_t>(), 0u);
  // Compares the variants, so the integer kind counts too: a signed 7 would not equal the unsigned
  // 7 expected here.
  EXPECT_EQ(v.find("webp")->v,
            (pot::Value{pot::Sequence{Value{uint64_t{7}}, Value{uint64_t{255}}}}.v));
  EXPECT_EQ(v.find("missing"), nullptr);
  // Holds because a Map is a vector, which keeps the entries in their stored order, and because
  // the input already uses the shortest forms.
  EXPECT_EQ(pot::encode(v), want);
}

TEST(Pot, AtomGoldenBytes) {
  struct Case {
    const char* why;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*write)(pot::PotWriter&);
    Bytes body;
  };
  // Widths 5 and 7 do not exist, so 1 << 32 is padded to six bytes (argument 5). For the map count
  // 300 = 0x12C, the low bits 0xC go into 0xBC and 300 >> 4 = 0x12 follows. The container cases
  // write no elements, so their bytes are compared but not decoded.
  const Case cases[] = {
      {"none", [](pot::PotWriter& w) { w.write_none(); }, {0x00}},
      {"unit", [](pot::PotWriter& w) { w.write_unit(); }, {0x01}},
      {"false", [](pot::PotWriter& w) { w.write_bool(false); }, {0x02}},
      {"true", [](pot::PotWriter& w) { w.write_bool(true); }, {0x03}},
      {"u8 limit", [](pot::PotWriter& w) { w.write_uint(255); }, {0x40, 0xFF}},
      {"2 bytes", [](pot::PotWriter& w) { w.write_uint(256); }, {0x41, 0x00, 0x01}},
      {"3 bytes", [](pot::PotWriter& w) { w.write_uint(0xFFFFFF); }, {0x42, 0xFF, 0xFF, 0xFF}},
      {"4 bytes", [](pot::PotWriter& w) { w.write_uint(1u << 24); }, {0x43, 0, 0, 0, 1}},
      {"5 bytes needed, 6 used",
       [](pot::PotWriter& w) { w.write_uint(1ull << 32); },
       {0x45, 0, 0, 0, 0, 1, 0}},
      {"7 bytes needed, 8 used",
       [](pot::PotWriter& w) { w.write_uint(1ull << 48); },
       {0x47, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"signed -1", [](pot::PotWriter& w) { w.write_int(-1); }, {0x20, 0xFF}},
      {"signed 128 needs a sign byte",
       [](pot::PotWriter& w) { w.write_int(128); },
       {0x21, 0x80, 0}},
      {"f32 when exact", [](pot::PotWriter& w) { w.write_f64(1.0); }, {0x63, 0, 0, 0x80, 0x3F}},
      {"f64 otherwise",
       [](pot::PotWriter& w) { w.write_f64(0.1); },
       {0x67, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {"argument 16 takes a second byte",
       [](pot::PotWriter& w) { w.begin_sequence(16); },
       {0x90, 0x01}},
      {"argument 300", [](pot::PotWriter& w) { w.begin_map(300); }, {0xBC, 0x12}},
  };
  for (const auto& c : cases) {
    pot::PotWriter w;
    c.write(w);
    EXPECT_EQ(w.bytes(), with_header(c.body)) << c.why;
  }
}

TEST(Pot, RoundTripsAtTheLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The explicit integer types choose the variant alternative, and so the kind that is written.
  // The values sit around encoding boundaries: -129 no longer fits one signed byte, 1e300 is
  // beyond f32, and 300 bytes or a 1000-byte symbol need a second argument byte. The last map has
  // an integer key, since keys need not be symbols.
  pot::Sequence values{
      Value{pot::None{}},
      Value{pot::Unit{}},
      Value{true},
      Value{uint64_t{0}},
      Value{std::numeric_limits<uint64_t>::max()},
      Value{std::numeric_limits<int64_t>::min()},
      Value{std::numeric_limits<int64_t>::max()},
      Value{int64_t{-129}},
      Value{int64_t{-(1ll << 40)}},
      Value{std::numeric_limits<double>::infinity()},
      Value{-0.0},
      Value{1e300},
      Value{std::numeric_limits<double>::denorm_min()},
      Value{Bytes(300, 0xAB)},
      Value{Bytes{}},
      sym(""),
      sym(std::string(1000, 'k')),
      Value{pot::Map{pot::MapEntry{sym("a"), Value{pot::Sequence{}}},
                     pot::MapEntry{Value{uint64_t{1}}, Value{pot::Map{}}}}},
  };
  const Value all{values};
  const Bytes bytes = pot::encode(all);
  EXPECT_EQ(pot::decode(bytes).value(), all);

  // NaN never compares equal; check it separately.
  auto n = pot::decode(pot::encode(Value{nan})).value();
  // std::get throws if the value came back as anything but a double, so this checks the kind as
  // well.
  EXPECT_TRUE(std::isnan(std::get<double>(n.v)));
}

TEST(Pot, PullReaderReadsAndSkips) {
  pot::PotWriter w;
  w.begin_map(3);
  w.write_symbol("skip");
  w.begin_sequence(2);
  w.begin_map(1);
  w.write_symbol("x");
  w.write_f32(2.5f);
  w.write_bytes(Bytes{1, 2});
  w.write_symbol("n");
  w.write_int(-5);
  w.write_symbol("ok");
  w.write_bool(true);
  // The readers below hold only a span, so this vector has to outlive them.
  const Bytes b = std::move(w).finish();

  auto r = pot::PotReader::open(b).value();
  EXPECT_EQ(r.read_map_len().value(), 3u);
  EXPECT_EQ(r.read_symbol().value(), "skip");
  // The skipped value is a sequence holding a map and a byte string. Stopping too early or too
  // late would make the next read_symbol miss "n".
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.read_symbol().value(), "n");
  // The range check comes after read_any_integer has handed over the raw bits. The test therefore
  // replays the same steps on a new reader, r2, instead of relying on where r stands after the
  // failure.
  EXPECT_EQ(r.read_integer<uint8_t>().error().kind, PotErr::Kind::OutOfRange);
  auto r2 = pot::PotReader::open(b).value();
  (void)r2.read_map_len();
  (void)r2.read_symbol();
  (void)r2.skip_value();
  (void)r2.read_symbol();
  EXPECT_EQ(r2.read_integer<int8_t>().value(), -5);
  EXPECT_EQ(r2.read_symbol().value(), "ok");
  // A kind mismatch leaves the reader where it was.
  EXPECT_EQ(r2.read_uint().error().to_string(), "expected integer, found special");
  // The bool atom is still unread, so this reports trailing bytes. finish() is const and can be
  // asked again once the atom has been read.
  EXPECT_FALSE(r2.finish());
  EXPECT_EQ(r2.read_bool().value(), true);
  EXPECT_TRUE(r2.finish());
}

TEST(Pot, ShortByteRunsStopAtAnyOtherAtom) {
  // Two short bytes, a two-byte unsigned, a short byte, then a lone 0x40 cut by the end.
  const Bytes b = {'P', 'o', 't', 0, 0x40, 7, 0x40, 8, 0x41, 9, 0, 0x40, 10, 0x40};
  auto r = pot::PotReader::open(b).value();
  uint8_t out[8] = {};
  EXPECT_EQ(r.read_short_u8_run(out, 1), 1u);  // the limit holds
  EXPECT_EQ(r.read_short_u8_run(out + 1, 8), 1u);
  EXPECT_EQ(r.read_short_u8_run(out + 2, 8), 0u);
  // The atom 41 09 00 stores 9 in two bytes though one would do. The general read accepts the
  // wider form, while the run reader stops in front of it.
  EXPECT_EQ(r.read_integer<uint8_t>().value(), 9);
  EXPECT_EQ(r.read_short_u8_run(out + 2, 8), 1u);
  EXPECT_EQ((std::vector<uint8_t>(out, out + 3)), (std::vector<uint8_t>{7, 8, 10}));
  EXPECT_EQ(r.read_short_u8_run(out, 8), 0u);  // never past the input
  EXPECT_EQ(r.read_uint().error().kind, PotErr::Kind::Eof);

  // Long runs, read several atoms a step: a wider atom at 11 ends the first, a limit of 13 the
  // second, and the last stops one short of the input's end.
  Bytes run = {'P', 'o', 't', 0};
  // Payloads are v * 3, at most 117, so they differ from their index except at 0 and a shifted
  // copy would show. Atom 11 holds plain 11 in the two-byte form.
  for (uint8_t v = 0; v < 40; ++v) {
    if (v == 11) {
      run.insert(run.end(), {0x41, v, 0});
    } else {
      run.insert(run.end(), {0x40, uint8_t(v * 3)});
    }
  }
  auto rr = pot::PotReader::open(run).value();
  std::vector<uint8_t> got(40);
  EXPECT_EQ(rr.read_short_u8_run(got.data(), 40), 11u);
  // The wide atom has to be read the general way before the next run can start. The runs then
  // cover indices 0-10, 12-24 and 25-39.
  got[11] = rr.read_integer<uint8_t>().value();
  EXPECT_EQ(rr.read_short_u8_run(got.data() + 12, 13), 13u);
  EXPECT_EQ(rr.read_short_u8_run(got.data() + 25, 40), 15u);
  EXPECT_TRUE(rr.finish());
  for (uint8_t v = 0; v < 40; ++v) EXPECT_EQ(got[v], v == 11 ? 11 : uint8_t(v * 3)) << int(v);
}

TEST(Pot, RejectsMalformedInput) {
  struct Case {
    const char* why;
    Bytes bytes;
    PotErr::Kind kind;
  };
  // A count is checked against the remaining bytes before any element is read: three elements
  // cannot fit in two bytes, so that is TooLarge. The one-entry map has two bytes left, passes
  // that check and fails with Eof at its value. In the 64-bit case the first byte gives 4 bits and
  // eight groups give 56, so the five bits of 0x1F make 65.
  const Case cases[] = {
      {"empty", {}, PotErr::Kind::Eof},
      {"header cut short", {0x50, 0x6F}, PotErr::Kind::Eof},
      {"wrong tag", {0x50, 0x6F, 0x75, 0x00, 0x00}, PotErr::Kind::NotAPot},
      {"wrong version", {0x50, 0x6F, 0x74, 0x01, 0x00}, PotErr::Kind::IncompatibleVersion},
      {"no value", with_header({}), PotErr::Kind::Eof},
      {"trailing bytes", with_header({0x03, 0x03}), PotErr::Kind::TrailingBytes},
      {"integer cut short", with_header({0x41, 0x01}), PotErr::Kind::Eof},
      {"integer width 5", with_header({0x44, 1, 2, 3, 4, 5}), PotErr::Kind::InvalidAtom},
      {"float width 2", with_header({0x61, 1, 2}), PotErr::Kind::InvalidAtom},
      {"unknown special", with_header({0x04}), PotErr::Kind::InvalidAtom},
      {"argument continuation missing", with_header({0xF0}), PotErr::Kind::Eof},
      {"overlong argument", with_header({0xF0, 0x00}), PotErr::Kind::InvalidAtom},
      {"overlong argument, padded group", with_header({0xF0, 0x81, 0x00}),
       PotErr::Kind::InvalidAtom},
      {"argument past 64 bits",
       with_header({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
       PotErr::Kind::InvalidAtom},
      {"bytes longer than the input", with_header({0xE5, 'a', 'b'}), PotErr::Kind::TooLarge},
      {"symbol reference", with_header({0xC3, 'a'}), PotErr::Kind::InvalidAtom},
      {"sequence count past the input", with_header({0x83, 0x00, 0x00}), PotErr::Kind::TooLarge},
      {"map missing its last value", with_header({0xA1, 0xC2, 'k'}), PotErr::Kind::Eof},
      {"huge map count", with_header({0xBF, 0xFF, 0xFF, 0xFF, 0x0F}), PotErr::Kind::TooLarge},
      {"symbol not UTF-8", with_header({0xC2, 0xFF}), PotErr::Kind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    auto v = pot::decode(c.bytes);
    // Has to be an ASSERT, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(v) << c.why;
    EXPECT_EQ(v.error().kind, c.kind) << c.why << ": " << v.error().to_string();
  }

  Bytes deep;
  // 0x81 is a sequence of one element, so this nests 129 containers around a single none. Each
  // count fits the remaining input, which leaves the depth as the only reason to refuse it.
  for (size_t i = 0; i < pot::kMaxDepth + 1; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  EXPECT_EQ(pot::decode(with_header(deep)).error().kind, PotErr::Kind::TooDeep);
  // The pull reader's skip is not recursive and takes the same input.
  const Bytes deep_pot = with_header(deep);
  auto r = pot::PotReader::open(deep_pot).value();
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());

  // 0xC0 cannot occur in UTF-8. The check goes through read_str because a decoded Value keeps the
  // bytes kind as raw data and leaves the text check to as_str.
  const Bytes bad_text_pot = with_header({0xE1, 0xC0});
  auto bad_text = pot::PotReader::open(bad_text_pot).value();
  EXPECT_EQ(bad_text.read_str().error().kind, PotErr::Kind::InvalidUtf8);
}

TEST(Pot, EveryTruncationFails) {
  pot::PotWriter w;
  w.begin_map(2);
  w.write_symbol("name");
  // 40 bytes need a two-byte argument (F8 02), so one of the cuts falls between an atom's first
  // byte and the rest of its argument.
  w.write_str(std::string(40, 'n'));
  w.write_symbol("list");
  w.begin_sequence(3);
  w.write_uint(1ull << 40);
  w.write_int(-70000);
  w.write_f64(0.3);
  const Bytes b = std::move(w).finish();
  // Shows that the full input is valid, so the failures in the loop come from the cut alone.
  ASSERT_TRUE(pot::decode(b));
  for (size_t n = 0; n < b.size(); ++n) {
    EXPECT_FALSE(pot::decode(std::span(b).first(n))) << n;
    auto r = pot::PotReader::open(std::span(b).first(n));
    // With fewer than four bytes open() already fails on the header. From four on it succeeds, and
    // the skip has to notice the missing data.
    if (r) {
      EXPECT_FALSE(r->skip_value()) << n;
    }
  }
}

}  // namespace
