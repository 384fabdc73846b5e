// Fixed-size records, the trimmed and flagged wrappers, and the error texts.
#include "orblib/serialize/const_size_serialize.h"

#include <gtest/gtest.h>

#include "orblib/common/debug_text.h"
#include "orblib/serialize/const_size_serialize_trim.h"
#include "orblib/serialize/const_size_serialize_with_flag.h"

namespace {

// No enumerators are needed: the fixed underlying type lets BoxType hold any 16-bit value, and
// CSEnumInfo below decides which ones are valid.
enum class BoxType : uint16_t {};

struct BoxPiece {
  uint32_t id = 0;
  uint64_t pos = 0;
  BoxType ty{};
  ORB_CONST_SIZE_FIELDS(id, pos, ty)
};

// Ends in a zero-size field, so the running offset reaches 5 and the last subspan is empty.
struct WithUnit {
  uint32_t a = 0;
  bool b = false;
  std::monostate tail;
  ORB_CONST_SIZE_FIELDS(a, b, tail)
};

}  // namespace

// The specialisations stand outside the unnamed namespace and ahead of the first cs:: call,
// because the codec of BoxType must find CSEnumInfo when it is instantiated.
template <>
struct orblib::CSEnumInfo<BoxType> {
  static constexpr std::string_view short_name = "DBBoxDataType";
  // Two separate ranges, 0 to 10 and 0x8000 to 0x8002, which makes 11 the smallest value that is
  // refused.
  static constexpr bool is_valid(uint16_t v) { return v <= 10 || (v >= 0x8000 && v <= 0x8002); }
};
namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(BoxType, "orbdb::db_types::DBBoxDataType");
ORB_PRIMITIVE_TYPE_NAME(BoxPiece, "orbdb::db_structure::db_box::BoxInfoPiece");
ORB_PRIMITIVE_TYPE_NAME(WithUnit, "tests::WithUnit");
}  // namespace orblib

namespace {

using orblib::CSSerializeErr;
namespace cs = orblib::cs;
using Bytes = std::vector<uint8_t>;
using Trim = orblib::CSSerializeTrim<4, uint64_t>;
using Flagged = orblib::CSSerializeWithFlg<Trim>;

// Turns arrays of different lengths, which are different types, into one type that compares with a
// Bytes literal.
template <size_t N>
Bytes vec(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(ConstSize, IntegersAreLittleEndian) {
  EXPECT_EQ(vec(cs::to_bytes(uint64_t{0x0102030405060708})), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(vec(cs::to_bytes(uint16_t{0xABCD})), (Bytes{0xCD, 0xAB}));
  // Negative values are stored through their unsigned form: -2 becomes 0xFFFFFFFE, low byte first.
  EXPECT_EQ(vec(cs::to_bytes(int32_t{-2})), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  // The bit pattern of 1.0f is 0x3F800000.
  EXPECT_EQ(vec(cs::to_bytes(1.0f)), (Bytes{0, 0, 0x80, 0x3F}));
  // The fifth byte lies past SIZE and is ignored.
  EXPECT_EQ(cs::deserialize_from<uint32_t>(Bytes{1, 2, 3, 4, 99}).value(), 0x04030201u);
}

TEST(ConstSize, RecordLayoutAndShortData) {
  // 4 + 8 + 2 bytes: the stored size is the sum of the field sizes, whatever alignment gaps the
  // struct has in memory.
  static_assert(cs::size_of<BoxPiece> == 14);
  static_assert(cs::size_of<WithUnit> == 5);  // a unit field adds nothing
  BoxPiece p{0x11223344, 0x0102030405060708, BoxType{0x8001}};
  const Bytes b = vec(cs::to_bytes(p));
  EXPECT_EQ(b, (Bytes{0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1, 0x01, 0x80}));

  Bytes longer = b;
  longer.push_back(0xEE);
  auto back = cs::deserialize_from<BoxPiece>(longer).value();
  EXPECT_EQ(back.id, p.id);
  EXPECT_EQ(back.pos, p.pos);
  EXPECT_EQ(back.ty, p.ty);

  // One byte short. id and pos would still fit, but the record checks its whole size first, so the
  // error names the record and not the field that is cut off.
  auto short_read = cs::deserialize_from<BoxPiece>(std::span(b).first(13));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().to_string(),
            "Unexpected end when deserialize orbdb::db_structure::db_box::BoxInfoPiece from data.");
}

TEST(ConstSize, EnumAndBoolValidation) {
  // ok is a plain uint16_t here, so the integer codec writes it and only the read goes through the
  // enumeration's validity test.
  for (uint16_t ok : {0, 10, 0x8000, 0x8002}) {
    EXPECT_TRUE(cs::deserialize_from<BoxType>(vec(cs::to_bytes(ok)))) << ok;
  }
  Bytes rec(14, 0);
  // Offset 12 is the low byte of ty, after 4 bytes of id and 8 of pos, so ty reads as 11. The
  // field's own error comes back unchanged through the record.
  rec[12] = 11;
  auto bad = cs::deserialize_from<BoxPiece>(rec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "TryFromPrimitive err: No discriminant in enum `DBBoxDataType` matches the value `11`");

  EXPECT_EQ(cs::deserialize_from<bool>(Bytes{1}).value(), true);
  // A bool is read strictly: a byte other than 0 or 1 is an error, not true.
  auto b2 = cs::deserialize_from<bool>(Bytes{2});
  EXPECT_EQ(b2.error().to_string(), "Unexpected byte data when deserialize bool from data: 2.");
  EXPECT_EQ(orblib::to_debug(b2.error()), "UnexpectedByte(\"bool\", 2)");
  EXPECT_EQ(cs::deserialize_from<bool>(Bytes{}).error().to_string(),
            "Unexpected end when deserialize bool from data.");
  EXPECT_EQ(cs::deserialize_from<uint8_t>(Bytes{}).error().to_string(),
            "Unexpected end when deserialize u8 from data.");
}

TEST(ConstSize, WritersCheckTheSliceWidth) {
  // Three bytes are too few for either four-byte writer, and the error names the type that was
  // being written.
  std::array<uint8_t, 3> three{};
  EXPECT_EQ(cs::write_u32(three, 1).error().to_string(),
            "Unexpected end when serialize u32 to buffer.");
  EXPECT_EQ(cs::write_f32(three, 1).error().to_string(),
            "Unexpected end when serialize f32 to buffer.");
  std::array<uint8_t, 2> two{};
  ASSERT_TRUE(cs::write_u16(two, 0x0102));
  EXPECT_EQ(two, (std::array<uint8_t, 2>{2, 1}));
  // One byte less than the 14 that BoxPiece needs; the size check fails before any field is
  // written.
  std::array<uint8_t, 13> rec{};
  EXPECT_EQ(cs::serialize_to(BoxPiece{}, rec).error().to_string(),
            "Unexpected end when serialize orbdb::db_structure::db_box::BoxInfoPiece to buffer.");

  // The byte already in the buffer must survive, with the four new ones placed after it.
  Bytes buf{9};
  ASSERT_TRUE(cs::append(buf, uint32_t{7}));
  EXPECT_EQ(buf, (Bytes{9, 7, 0, 0, 0}));
}

TEST(ConstSize, TrimKeepsTheLowBytes) {
  // The largest value that four bytes hold.
  EXPECT_EQ(vec(cs::to_bytes(Trim{0xFFFFFFFF})), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  std::array<uint8_t, 4> out{};
  // Bit 32 falls in byte 4, the first one dropped. The message lists all eight bytes of the value,
  // not just the dropped ones.
  auto over = cs::serialize_to(Trim{1ull << 32}, out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "ConstSizeSerialize error: CSSerializeStrim serialize on u64 (SIZE: 4) overflowed, not "
            "all trimed byte is 0: [0, 0, 0, 0, 1, 0, 0, 0].");
  EXPECT_EQ(cs::deserialize_from<Trim>(Bytes{1, 2, 3, 4, 5}).value().value, 0x04030201u);
  EXPECT_EQ(orblib::type_name<Trim>(),
            "orblib::serialize::const_size_serialize_trim::CSSerializeTrim<4, u64>");
}

// Value and flag share the last byte: with four bytes and one flag bit, 31 bits are left for the
// value.
TEST(ConstSize, FlagInTheTopBitOfTheLastByte) {
  struct Case {
    const char* why;
    uint64_t value;
    uint8_t flags;
    Bytes bytes;
  };
  // With the default single flag bit the mask is 0x80, so flags of 0x01 store nothing and flags of
  // 0xFF store only 0x80.
  const Case cases[] = {
      {"largest value with the flag", (1ull << 31) - 1, 0x80, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"only bit 7 of the flags counts", 5, 0x01, {5, 0, 0, 0}},
      {"flag alone", 0, 0xFF, {0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    const Bytes b = vec(cs::to_bytes(Flagged{Trim{c.value}, c.flags}));
    EXPECT_EQ(b, c.bytes) << c.why;
    auto back = cs::deserialize_from<Flagged>(b).value();
    EXPECT_EQ(back.value.value, c.value) << c.why;
    // Flag bits outside the mask are lost in writing, so the value read back equals the masked
    // flags, not the original ones.
    EXPECT_EQ(back.flags, c.flags & 0x80) << c.why;
  }
  std::array<uint8_t, 4> out{};
  // 1 << 31 fits the four trimmed bytes but sets the flag's bit, 128 in the last byte. Both flag
  // values are tried because the refusal depends on the value alone.
  for (uint8_t f : {0, 0x80}) {
    auto over = cs::serialize_to(Flagged{Trim{1ull << 31}, f}, out);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(),
              "ConstSizeSerialize error: CSSerializeWithFlg serialize on "
              "orblib::serialize::const_size_serialize_trim::CSSerializeTrim<4, u64> (FLG_BITS: "
              "1) overflowed, not all flag bit is 0: 128.");
  }
  // The wrapper checks the length before it calls the inner codec, so its own full name appears in
  // the error.
  EXPECT_EQ(cs::deserialize_from<Flagged>(Bytes{1, 2, 3}).error().to_string(),
            "Unexpected end when deserialize "
            "orblib::serialize::const_size_serialize_with_flag::CSSerializeWithFlg<orblib::"
            "serialize::const_size_serialize_trim::CSSerializeTrim<4, u64>> from data.");
}

// Runs each error kind through its display text and its debug form, and checks that only
// CompactIntError exposes a source.
TEST(CSSerializeErr, TextsDebugFormsAndSource) {
  using orblib::CompactIntErr;
  struct Case {
    CSSerializeErr err;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {CSSerializeErr::unexpected_buf_end("u64"), "Unexpected end when serialize u64 to buffer.",
       "UnexpectedBufEnd(\"u64\")"},
      {CSSerializeErr::unexpected_data_end("u64"), "Unexpected end when deserialize u64 from data.",
       "UnexpectedDataEnd(\"u64\")"},
      {CSSerializeErr::unexpected_byte("bool", 200),
       "Unexpected byte data when deserialize bool from data: 200.",
       "UnexpectedByte(\"bool\", 200)"},
      {CSSerializeErr::try_from_primitive("x"), "TryFromPrimitive err: x",
       "TryFromPrimitive(\"x\")"},
      {CSSerializeErr::compact_int_error(CompactIntErr::Kind::VarintIllegalData),
       "CompactIntError: reach illegal data when read varint",
       "CompactIntError(VarintIllegalData)"},
      {CSSerializeErr::msg("boom"), "ConstSizeSerialize error: boom.", "Msg(\"boom\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_string(), c.text);
    EXPECT_EQ(orblib::to_debug(c.err), c.debug);
    EXPECT_EQ(c.err.source() != nullptr, c.err.kind == CSSerializeErr::Kind::CompactIntError);
  }
  // Formatting with fmt must give the same text as to_string.
  EXPECT_EQ(fmt::format("{}", CSSerializeErr::msg("m")), "ConstSizeSerialize error: m.");
}

}  // namespace
