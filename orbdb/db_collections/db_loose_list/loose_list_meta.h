// The meta records at the start of a loose list's box: count, free-slot index box, element
// size and a tail byte (17 bytes), followed for a bytes list's data list by its 30-byte
// settings (47 bytes in all). Little-endian, as ConstSizeSerialize writes them.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "orbdb/db_types/db_err.h"
#include "orblib/compression/compression.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

enum class ByteListType : uint8_t { Plain = 0, Typed = 1 };

}  // namespace orbdb

namespace orblib {
template <>
struct CSEnumInfo<orbdb::ByteListType> {
  static constexpr std::string_view short_name = "ByteListType";
  static constexpr bool is_valid(uint8_t v) { return v <= 1; }
};
ORB_PRIMITIVE_TYPE_NAME(orbdb::ByteListType, "orbdb::db_collections::db_bytes_list::ByteListType");
}  // namespace orblib

namespace orbdb {

// The settings of a bytes list, kept in its data list's meta record.
template <class X = std::monostate>
struct BLInfo {
  uint32_t own_box_id = 0;
  uint32_t index_box_id = 0;  // the row index
  uint32_t fmap_box_id = 0;   // the free-information map
  uint32_t piece_size = 2048;
  float free_ratio = 0.1f;
  uint16_t extra_pieces = 3;
  orblib::CompressMethod compress_method = orblib::CompressMethod::Lz4Block;
  uint8_t compress_level = 0;
  float cmp_ratio = 1.0f;
  ByteListType list_type = ByteListType::Plain;
  uint8_t tail = 8;
  ORB_CONST_SIZE_FIELDS(own_box_id, index_box_id, fmap_box_id, piece_size, free_ratio, extra_pieces,
                        compress_method, compress_level, cmp_ratio, list_type, tail)
  friend bool operator==(const BLInfo&, const BLInfo&) = default;
};

namespace loose_list {

template <class X = std::monostate>
struct MInfo {
  using Ext = X;
  uint64_t count = 0;      // slots, in use or free
  uint32_t index_box = 0;  // box of the free-slot index
  uint32_t elem_size = 0;
  uint8_t tail = 0;  // carried as read
  X ext{};
  ORB_CONST_SIZE_FIELDS(count, index_box, elem_size, tail, ext)
  friend bool operator==(const MInfo&, const MInfo&) = default;

  // The record from the first bytes; what follows is ignored.
  static DBResult<MInfo> from_bytes(std::span<const uint8_t> b) {
    auto r = orblib::cs::deserialize_from<MInfo>(b);
    if (!r) return std::unexpected(DBErr(std::move(r).error()));
    return *r;
  }
};

using BLMInfo = MInfo<BLInfo<>>;

// The 47-byte record, its compression and list type codes checked in that order.
inline DBResult<BLMInfo> read_bytes(std::span<const uint8_t> b) {
  return BLMInfo::from_bytes(b);
}

}  // namespace loose_list
}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::BLInfo<>, "orbdb::db_collections::db_bytes_list::types::BLInfo<()>");
ORB_PRIMITIVE_TYPE_NAME(orbdb::loose_list::MInfo<>,
                        "orbdb::db_collections::db_loose_list::loose_list::MInfo<()>");
ORB_PRIMITIVE_TYPE_NAME(orbdb::loose_list::BLMInfo,
                        "orbdb::db_collections::db_loose_list::loose_list::MInfo<"
                        "orbdb::db_collections::db_bytes_list::types::BLInfo<()>>");
}  // namespace orblib
