// The record of a box: where its data starts in storage, how long it is and what kind of
// data it holds. Records live in the common loose list, one per box id.
#pragma once

#include <cstdint>

#include "orbdb/db_types/db_box_data_type.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

// The id of a box: the slot of its record in the common loose list.
using BoxId = uint32_t;
// The id of the special box that holds the list itself: it has no record.
inline constexpr BoxId kNoBoxId = 0xFFFFFFFF;

// 14 bytes: first chunk index (u32), data length (u64), data type (u16).
struct BoxInfoPiece {
  uint32_t first_index = 0;
  uint64_t len = 0;
  DBBoxDataType data_type = DBBoxDataType::None;
  ORB_CONST_SIZE_FIELDS(first_index, len, data_type)
  ORB_DEBUG_FIELDS(BoxInfoPiece, first_index, len, data_type)
  friend bool operator==(const BoxInfoPiece&, const BoxInfoPiece&) = default;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::BoxInfoPiece, "orbdb::db_structure::db_box::BoxInfoPiece");
}  // namespace orblib
