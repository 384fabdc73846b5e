#include <gtest/gtest.h>

#include <unordered_set>

#include "orbdb/db_types/db_box_data_type.h"
#include "orbdb/db_types/db_err.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/common/debug_text.h"

namespace orbdb {
namespace {

using K = DBErr::Kind;
using T = DBBoxDataType;

TEST(DBErrTest, EveryVariantDisplaysItsText) {
  const DBPath path{{DBPathSeg("a"), DBPathSeg(3u)}};
  const struct {
    DBErr err;
    std::string text;
  } cases[] = {
      {DBErr::err(orblib::Error("inner")), "Err: inner"},
      {DBErr::logic_err("x"), "DB logic err: x"},
      {K::UnmatchedMagicNum, "Unknown format, selected file is not db file."},
      {DBErr::invalid_db_type("Unmatched storage type"),
       "Unsupported db type: Unmatched storage type"},
      {DBErr::invalid_db_cfg("c"), "Invalid db config: c"},
      {DBErr::io_err(IoError{2}), "DB io err: No such file or directory (os error 2)"},
      {DBErr::from_utf8_error({{0xFF}, {0, 1}}),
       "FromUtf8Error err: " + orblib::utf8::Utf8Error{0, 1}.to_string()},
      {K::DBDestoried, "DB already destoried"},
      {DBErr::serialize_err("s"), "DB data serialize err: s"},
      {DBErr::fixed_bin_ser_err({"e"}), "DB fixbin serialize err: e"},
      {DBErr::cs_serialize_err(orblib::CSSerializeErr::unexpected_data_end("u64")),
       "DB const size serialize err: Unexpected end when deserialize u64 from data."},
      {DBErr::compact_int_err(orblib::CompactIntErr::Kind::VarintIllegalData),
       "Compact int err: reach illegal data when read varint"},
      {DBErr::db_data_err("d"), "DB data err: d"},
      {K::DBDataDirty, "DB data is dirty and need reload"},
      {K::DBBpxPartVersion, "DB box parts edit version changed."},
      {K::InvalidRange, "Operation param range is invalid."},
      {K::DBVerImcompatible, "DB data version imcompatible."},
      {K::WrongBoxType, "Read or write on wrong data type."},
      {DBErr::value_not_found("v"), "Value not found: v"},
      {K::KeyNotExist, "Key or index of collection not exist."},
      {DBErr::not_ready("Schema"), "Schema is not ready."},
      {DBErr::invalid_opt("o"), "Invalid option: o"},
      {DBErr::invalid_param("p"), "Invalid method param: p"},
      {DBErr::unmatched_meta("m"),
       "Encounter meta data that dosen't match current db options or db version: m"},
      {K::BoxDataTypeNotMatch, "Box data type not matched when init collection"},
      {DBErr::err_msg("m"), "err msg: m"},
      {DBErr::path_already_exist(path),
       "Cannot create schema item with exist path: DBPath(a >> 3)"},
      {DBErr::path_not_found(path), "DB Path not found."},
      {DBErr::path_type_not_match(path), "DB Path found but type not match."},
      {K::UnexpectedEmptyPath, "Unexpected empty path as parameter."},
      {DBErr::box_already_inited(T::LooseList, T::HashMap),
       "Cannot init box which has been inited with data type LooseList and cannot init with new "
       "type HashMap."},
      {K::PosNotInPartsRange, "Failed to seek pos on storage part list."},
      {K::DataChangedOnIter, "Data changed during using iterator."},
      {DBErr::try_from_primitive("t"), "TryFromPrimitive err: t"},
      {DBErr::dev_bit_with_err("b"), "Unable to process data within device bitwith: b"},
      {DBErr::pos_idx_overflow("i"), "Pos or idx convert overflowed: i"},
      {DBErr::res_occupied("Conflict write on box data"),
       "Try access on occupied resource: Conflict write on box data"},
      {DBErr::self_desc_ser_error({"bad"}), "Pot error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
  // The general error keeps the Display text.
  EXPECT_EQ(orblib::Error(DBErr::db_data_err("d")).message(), "DB data err: d");
}

TEST(DBErrTest, DebugShowsVariantAndPayload) {
  EXPECT_EQ(orblib::to_debug(DBErr(K::DBDataDirty)), "DBDataDirty");
  EXPECT_EQ(orblib::to_debug(DBErr::db_data_err("d")), "DBDataErr(\"d\")");
  EXPECT_EQ(orblib::to_debug(DBErr::box_already_inited(T::LooseList, T::HashMap)),
            "BoxAlreadyInited(LooseList, HashMap)");
  EXPECT_EQ(orblib::to_debug(DBErr::path_not_found(DBPath{{DBPathSeg(1u)}})),
            "PathNotFound(DBPath([Id(1)]))");
}

TEST(DBBoxDataTypeTest, CodesAndNames) {
  EXPECT_EQ(fmt::format("{}", T::BTreeBidiMap), "BTreeBidiMap");
  EXPECT_EQ(static_cast<uint16_t>(T::BTreeBidiMap), 0x8002);
  EXPECT_EQ(fmt::format("{}", T::DirectAccessNone), "DirectAccessNone");
  EXPECT_EQ(orblib::to_debug(T::SpBox), "SpBox");
  for (uint16_t c : {0, 5, 10, 0x8000, 0x8001, 0x8002})
    EXPECT_EQ(box_data_type_from_u16(c), static_cast<T>(c)) << c;
  for (uint16_t c : {11, 12, 0x7FFF, 0x8003, 0xFFFF}) EXPECT_FALSE(box_data_type_from_u16(c)) << c;
  EXPECT_TRUE(box_data_type_is_empty(T::SchemaNone));
  EXPECT_FALSE(box_data_type_is_empty(T::SpBox));
}

TEST(DBBoxDataTypeTest, CollectionKindsAndCompatTable) {
  EXPECT_EQ(CollectionKind{3}.box_data_type(), T::BytesList);
  EXPECT_EQ(CollectionKind{10}.box_data_type(), T::FixedBytesList);
  EXPECT_EQ(box_type_compat(T::LooseList), std::set<T>{T::BytesList});
  EXPECT_EQ(box_type_compat(T::FixedBytesList), std::set<T>{T::FixedBytesList});
  for (T t :
       {T::Binary, T::ClusterList, T::BytesList, T::HashMap, T::VarintStack, T::FlexLooseList})
    EXPECT_TRUE(box_type_compat(t).empty()) << fmt::format("{}", t);
}

TEST(DBBoxDataTypeDeathTest, KindElevenHasNoType) {
  EXPECT_DEATH(CollectionKind{11}.box_data_type(), "no box data type");
}

TEST(DBPathTest, DisplayDebugAndEquality) {
  const DBPath p{{DBPathSeg("a"), DBPathSeg(3u), DBPathSeg("b")}};
  EXPECT_EQ(p.to_string(), "DBPath(a >> 3 >> b)");
  EXPECT_EQ(DBPath{{DBPathSeg("only")}}.to_string(), "DBPath(only)");
  EXPECT_EQ(DBPath().to_string(), "DBPath()");
  EXPECT_EQ(orblib::to_debug(p), "DBPath([Name(\"a\"), Id(3), Name(\"b\")])");
  EXPECT_NE(DBPathSeg("7"), DBPathSeg(7u));
  EXPECT_EQ(DBPathSeg::from_display(orblib::Error("e")), DBPathSeg("e"));
  std::unordered_set<DBPathSeg> set{DBPathSeg("7"), DBPathSeg(7u), DBPathSeg("7")};
  EXPECT_EQ(set.size(), 2u);
  const std::vector<DBPathSeg> segs{DBPathSeg("x")};
  EXPECT_EQ(DBPath(std::span<const DBPathSeg>(segs)).segs(), segs);
}

}  // namespace
}  // namespace orbdb
