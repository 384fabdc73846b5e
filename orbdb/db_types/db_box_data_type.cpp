#include "orbdb/db_types/db_box_data_type.h"

#include <map>

#include "orblib/common/fatal.h"

namespace orbdb {

std::string_view box_data_type_name(DBBoxDataType t) {
  switch (t) {
    case DBBoxDataType::None:
      return "None";
    case DBBoxDataType::SchemaNone:
      return "SchemaNone";
    case DBBoxDataType::SpBox:
      return "SpBox";
    case DBBoxDataType::Binary:
      return "Binary";
    case DBBoxDataType::ClusterList:
      return "ClusterList";
    case DBBoxDataType::BytesList:
      return "BytesList";
    case DBBoxDataType::FixedBytesList:
      return "FixedBytesList";
    case DBBoxDataType::HashMap:
      return "HashMap";
    case DBBoxDataType::VarintStack:
      return "VarintStack";
    case DBBoxDataType::LooseList:
      return "LooseList";
    case DBBoxDataType::FlexLooseList:
      return "FlexLooseList";
    case DBBoxDataType::DirectAccessNone:
      return "DirectAccessNone";
    case DBBoxDataType::DirectAccess:
      return "DirectAccess";
    case DBBoxDataType::BTreeBidiMap:
      return "BTreeBidiMap";
  }
  ORB_FATAL("invalid DBBoxDataType code {}", static_cast<uint16_t>(t));
}

bool box_data_type_is_empty(DBBoxDataType t) {
  return t == DBBoxDataType::None || t == DBBoxDataType::SchemaNone ||
         t == DBBoxDataType::DirectAccessNone;
}

void debug_fmt(std::string& out, DBBoxDataType t) {
  out += box_data_type_name(t);
}

DBBoxDataType CollectionKind::box_data_type() const {
  using T = DBBoxDataType;
  static constexpr T kTypes[] = {T::Binary,         T::ClusterList,    T::FixedBytesList,
                                 T::BytesList,      T::FixedBytesList, T::HashMap,
                                 T::FixedBytesList, T::VarintStack,    T::LooseList,
                                 T::FlexLooseList,  T::FixedBytesList};
  ORB_ASSERT(code < std::size(kTypes), "collection kind {} has no box data type", code);
  return kTypes[code];
}

namespace {

// Kinds whose bit is set here stand on their own; the others refine a parent kind.
constexpr uint32_t kBaseKinds = 0x7A7;
// Non-base kinds with their bit set here refine kind 2, the others kind 8.
constexpr uint32_t kFixedBytesChildren = 0x50;
constexpr uint8_t kKindCount = 11;

std::map<DBBoxDataType, std::set<DBBoxDataType>> build_compat() {
  std::map<DBBoxDataType, std::set<DBBoxDataType>> table;
  for (uint8_t kind = 0; kind < kKindCount; ++kind) {
    table.try_emplace(CollectionKind{kind}.box_data_type());
    uint8_t cur = kind;
    while (((kBaseKinds >> cur) & 1) == 0) {
      const uint8_t parent = ((kFixedBytesChildren >> cur) & 1) ? 2 : 8;
      table[CollectionKind{parent}.box_data_type()].insert(CollectionKind{cur}.box_data_type());
      cur = parent;
    }
  }
  return table;
}

}  // namespace

const std::set<DBBoxDataType>& box_type_compat(DBBoxDataType asked) {
  static const auto* table = new std::map<DBBoxDataType, std::set<DBBoxDataType>>(build_compat());
  auto it = table->find(asked);
  ORB_ASSERT(it != table->end(), "no box type compatibility entry for {}", asked);
  return it->second;
}

}  // namespace orbdb
