// The 16-bit data type stored with every box, the collection kinds that map onto it, and
// the table of box types a collection also accepts when it opens a box that already has one.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

enum class DBBoxDataType : uint16_t {
  None = 0,
  SchemaNone = 1,
  SpBox = 2,
  Binary = 3,
  ClusterList = 4,
  BytesList = 5,
  FixedBytesList = 6,
  HashMap = 7,
  VarintStack = 8,
  LooseList = 9,
  FlexLooseList = 10,
  DirectAccessNone = 0x8000,
  DirectAccess = 0x8001,
  BTreeBidiMap = 0x8002,
};

// True for the direct-access types (bit 15): their data bypasses the page stores.
constexpr bool is_direct_access(uint16_t type) {
  return (type & 0x8000) != 0;
}

// The type for a stored code, or nullopt for a code that names no type (11, 0x8003, ...).
constexpr std::optional<DBBoxDataType> box_data_type_from_u16(uint16_t code) {
  if (code <= 10 || (code >= 0x8000 && code <= 0x8002)) return static_cast<DBBoxDataType>(code);
  return std::nullopt;
}
// The bare name, also the Debug form.
std::string_view box_data_type_name(DBBoxDataType t);
// None, SchemaNone and DirectAccessNone: the box holds no collection yet.
bool box_data_type_is_empty(DBBoxDataType t);
void debug_fmt(std::string& out, DBBoxDataType t);

// A collection kind of the schema, codes 0 to 11.
struct CollectionKind {
  uint8_t code;
  // The box type the kind's collections live in; kind 11 has none and asking ends the program.
  DBBoxDataType box_data_type() const;
  friend bool operator==(const CollectionKind&, const CollectionKind&) = default;
};

// The box types a collection asking for `asked` accepts besides `asked` itself. Only types
// of collection kinds are looked up; asking for another is a broken invariant.
const std::set<DBBoxDataType>& box_type_compat(DBBoxDataType asked);

}  // namespace orbdb

template <>
struct fmt::formatter<orbdb::DBBoxDataType> : fmt::formatter<std::string_view> {
  auto format(orbdb::DBBoxDataType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orbdb::box_data_type_name(t), ctx);
  }
};

// Stored as its u16 code; other codes fail to decode.
template <>
struct orblib::CSEnumInfo<orbdb::DBBoxDataType> {
  static constexpr std::string_view short_name = "DBBoxDataType";
  static constexpr bool is_valid(uint16_t v) {
    return orbdb::box_data_type_from_u16(v).has_value();
  }
};
namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBBoxDataType, "orbdb::db_types::DBBoxDataType");
}  // namespace orblib
