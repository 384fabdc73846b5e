// LEB128 varints forwards, backwards and byte by byte; self-compressed records.
#include "orblib/serialize/varint.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "orblib/serialize/self_compress_data.h"

namespace {

using orblib::CompactIntErr;
using Bytes = std::vector<uint8_t>;
namespace varint = orblib::varint;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

CompactIntErr::Kind compact_kind(const orblib::CSSerializeErr& e) {
  EXPECT_EQ(e.kind, orblib::CSSerializeErr::Kind::CompactIntError);
  return e.compact_int.kind;
}

TEST(Varint, GoldenBytesAndRoundTrip) {
  struct Case {
    uint64_t v;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {kU32Max, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {kU64Max, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 10> out{};
    const size_t n = varint::write_u64(c.v, out).value();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.bytes) << c.v;
    EXPECT_EQ(varint::len_u64(c.v), n);
    auto back = varint::read_u64(c.bytes).value();
    EXPECT_EQ(back.value, c.v);
    EXPECT_EQ(back.len, n);
    if (c.v <= kU32Max) {
      ASSERT_EQ(varint::write_u32(static_cast<uint32_t>(c.v), out).value(), n);
      EXPECT_EQ(varint::read_u32(c.bytes).value().value, c.v);
    }
    Bytes app{0xEE};
    varint::append_u64(app, c.v);
    EXPECT_EQ(Bytes(app.begin() + 1, app.end()), c.bytes);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    Bytes b;
    varint::append_u64(b, v);
    EXPECT_EQ(varint::read_u64(b).value(), (varint::Decoded<uint64_t>{v, b.size()}));
  }
}

TEST(Varint, ReaderLimitsAndDroppedHighBits) {
  EXPECT_EQ(varint::read_u32(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}).value(),
            (varint::Decoded<uint32_t>{kU32Max, 5}));
  EXPECT_EQ(compact_kind(varint::read_u32(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}).error()),
            CompactIntErr::Kind::VarintIllegalData);
  EXPECT_EQ(compact_kind(varint::read_u32(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).error()),
            CompactIntErr::Kind::VarintReadUnexpectedEnd);
  EXPECT_EQ(compact_kind(varint::read_u64(Bytes{}).error()),
            CompactIntErr::Kind::VarintReadUnexpectedEnd);
  Bytes ten(9, 0x80);
  ten.push_back(0x7F);
  EXPECT_EQ(varint::read_u64(ten).value(), (varint::Decoded<uint64_t>{1ull << 63, 10}));
  Bytes eleven(10, 0x80);
  eleven.push_back(0);
  EXPECT_EQ(compact_kind(varint::read_u64(eleven).error()), CompactIntErr::Kind::VarintIllegalData);
  EXPECT_EQ(varint::read_u64(Bytes{0x80, 0x00}).value(), (varint::Decoded<uint64_t>{0, 2}));
}

TEST(Varint, WriteIntoShortSliceKeepsWhatWasWritten) {
  std::array<uint8_t, 1> one{};
  auto r = varint::write_u64(300, one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CompactIntError: reach buf end when write varint");
  EXPECT_EQ(one[0], 0xAC);
  EXPECT_EQ(compact_kind(varint::write_u32(0, std::span<uint8_t>{}).error()),
            CompactIntErr::Kind::VarintWriteUnexpectedEnd);
}

TEST(Varint, BackwardForm) {
  std::array<uint8_t, 3> buf{};
  ASSERT_EQ(varint::write_u64_backward(300, buf).value(), 2u);
  EXPECT_EQ(buf, (std::array<uint8_t, 3>{0x00, 0x02, 0xAC}));
  EXPECT_EQ(orblib::varint_decode_backward(buf).value(), (varint::Decoded<uint64_t>{300, 2}));
  EXPECT_EQ(orblib::varint_decode_backward(Bytes{0x80, 0x80}).error().kind,
            CompactIntErr::Kind::VarintReadUnexpectedEnd);
  EXPECT_EQ(orblib::varint_decode_backward(Bytes(11, 0x80)).error().kind,
            CompactIntErr::Kind::VarintIllegalData);
  std::array<uint8_t, 1> tiny{};
  EXPECT_FALSE(varint::write_u64_backward(300, tiny));

  // Several values written from the end towards the start come back in writing order.
  std::array<uint8_t, 32> region{};
  size_t end = region.size();
  for (uint64_t v : {5ull, 1ull << 40, 0ull}) {
    end -= varint::write_u64_backward(v, std::span(region).first(end)).value();
  }
  size_t at = region.size();
  for (uint64_t v : {5ull, 1ull << 40, 0ull}) {
    auto d = orblib::varint_decode_backward(std::span(region).first(at)).value();
    EXPECT_EQ(d.value, v);
    at -= d.len;
  }
  EXPECT_EQ(at, end);
}

TEST(Varint, StepDecoder) {
  orblib::VarintDecoder st;
  EXPECT_FALSE(orblib::varint_read_step(st, 0xAC).value());
  EXPECT_TRUE(orblib::varint_read_step(st, 0x02).value());
  EXPECT_TRUE(orblib::varint_read_step(st, 0x55).value());  // ignored once finished
  EXPECT_EQ(st.value, 300u);
  EXPECT_EQ(st.count, 2u);

  orblib::VarintDecoder long_st;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(orblib::varint_read_step(long_st, 0x80));
  EXPECT_EQ(orblib::varint_read_step(long_st, 0x00).error().kind,
            CompactIntErr::Kind::VarintIllegalData);
}

TEST(CompactIntErr, EveryText) {
  using K = CompactIntErr::Kind;
  const std::pair<K, const char*> cases[] = {
      {K::SerializeBufLen, "serialize compact int struct to wrong buf len."},
      {K::DeserializeBufLen, "deserialize compact int struct with wrong buf len."},
      {K::ReadBufLen, "read int value as bg bytes from wrong buf len."},
      {K::WriteBufLen, "write int value as bg bytes to wrong buf len."},
      {K::ReadOverflow, "try Read int from bytes with len which will cause value overflow."},
      {K::WriteOverflow, "try write int to bytes with len which will cause value overflow."},
      {K::VarintReadUnexpectedEnd, "reach unexpected end when read varint"},
      {K::VarintIllegalData, "reach illegal data when read varint"},
      {K::VarintWriteUnexpectedEnd, "reach buf end when write varint"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(CompactIntErr(kind).to_string(), text);
  EXPECT_EQ(CompactIntErr::fixed_bin("eof").to_string(), "fixbin err: eof");
}

struct VarInner {
  uint8_t tag = 0;
  uint16_t fixed = 0;
  ORB_SELF_COMPRESS_FIELDS(tag, fixed)
};

struct Rec {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  uint64_t e = 0;
  ORB_SELF_COMPRESS_FIELDS(a, b, c, d, e)
};

struct Mixed {
  bool flag = false;
  std::optional<uint64_t> opt;
  VarInner inner;
  uint32_t tail = 0;
  ORB_SELF_COMPRESS_FIELDS(flag, opt, inner, tail)
  friend bool operator==(const Mixed& x, const Mixed& y) {
    return x.flag == y.flag && x.opt == y.opt && x.inner.tag == y.inner.tag &&
           x.inner.fixed == y.inner.fixed && x.tail == y.tail;
  }
};

TEST(SelfCompressData, LayoutAndRoundTrip) {
  static_assert(orblib::SCCodec<Rec>::MAX_SIZE == 35);
  Bytes buf{0xEE};
  ASSERT_TRUE(orblib::write_self_compressed(buf, Rec{1, 300, 0, kU64Max, 2}));
  Bytes want{0xEE, 1, 0xAC, 0x02, 0};
  for (int i = 0; i < 9; ++i) want.push_back(0xFF);
  want.insert(want.end(), {0x01, 2});
  EXPECT_EQ(buf, want);

  Bytes opt;
  ASSERT_TRUE(orblib::write_self_compressed(opt, std::optional<uint64_t>{}));
  ASSERT_TRUE(orblib::write_self_compressed(opt, std::optional<uint64_t>{5}));
  EXPECT_EQ(opt, (Bytes{0x00, 0x01, 0x05}));

  const Mixed m{true, 1ull << 35, VarInner{7, 0x0102}, kU32Max};
  Bytes mb;
  ASSERT_TRUE(orblib::write_self_compressed(mb, m));
  ASSERT_TRUE(orblib::write_self_compressed(mb, Mixed{}));
  orblib::ReadCursor cur{mb};
  EXPECT_EQ(orblib::read_self_compressed<Mixed>(cur).value(), m);
  EXPECT_EQ(orblib::read_self_compressed<Mixed>(cur).value(), Mixed{});
  EXPECT_EQ(cur.pos, mb.size());
}

TEST(SelfCompressData, FailedReadLeavesTheCursorAtTheField) {
  // flag = 1, opt absent, inner.tag = 7, inner.fixed needs 2 bytes but has 1.
  const Bytes truncated{1, 0, 7, 0x02};
  orblib::ReadCursor cur{truncated};
  auto r = orblib::read_self_compressed<Mixed>(cur);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unexpected end when deserialize u16 from data.");
  EXPECT_EQ(cur.pos, 3u);

  const Bytes bad_bool{1, 2};
  orblib::ReadCursor c2{bad_bool};
  EXPECT_EQ(orblib::read_self_compressed<Mixed>(c2).error().to_string(),
            "Unexpected byte data when deserialize bool from data: 2.");
  EXPECT_EQ(c2.pos, 1u);

  const Bytes bad_varint{1, 0, 7, 1, 2, 0x80};
  orblib::ReadCursor c3{bad_varint};
  EXPECT_EQ(compact_kind(orblib::read_self_compressed<Mixed>(c3).error()),
            CompactIntErr::Kind::VarintReadUnexpectedEnd);
  EXPECT_EQ(c3.pos, 5u);
}

}  // namespace
