// The 20-byte record at position 0 of a fixed bytes list's box (and of every collection
// built on one): the element layout, then the owner's own meta record at position 20.
#pragma once

#include <cstdint>

#include "orbdb/db_types/db_err.h"
#include "orblib/common/debug_text.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb::db_fixed_bytes_list {

struct MInfo {
  uint32_t elem_size = 0;  // 0 until the owner sets it; fixed while the list holds elements
  uint64_t elem_count = 0;
  uint32_t meta_size = 0;    // length of the owner's meta record that follows at 20
  uint32_t data_offset = 0;  // box position of element 0
  ORB_CONST_SIZE_FIELDS(elem_size, elem_count, meta_size, data_offset)
  ORB_DEBUG_FIELDS(MInfo, elem_size, elem_count, meta_size, data_offset)
  friend bool operator==(const MInfo&, const MInfo&) = default;

  // A list nobody has set up yet: its opener fills in the values and writes the record.
  bool is_unset() const { return elem_count == 0 && meta_size == 0; }
  // Fails with DBDataErr "Fixed bytes list meta size not match" unless the record is unset
  // or carries the owner's meta length.
  DBResult<void> check_meta_size(uint32_t expected) const;
  // Checks a stored record (meta size already checked) against its box of `box_len` bytes:
  // the data offset behind both records and inside the box ("invalid bytes list info"),
  // every element inside the box, the single one possibly shortened ("fixed bytes list
  // elements past the box").
  DBResult<void> check_layout(uint64_t box_len) const;
};

}  // namespace orbdb::db_fixed_bytes_list

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::db_fixed_bytes_list::MInfo,
                        "orbdb::db_collections::db_fixed_bytes_list::MInfo");
}  // namespace orblib
