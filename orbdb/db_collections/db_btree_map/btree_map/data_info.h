// The 32-byte data info of a B-tree map, stored as the meta record of its node store (a
// fixed bytes list with meta). The node codec reads its layout fields: chunk size, compact,
// key and value sizes, height and entry count.
#pragma once

#include <cstdint>

#include "orblib/common/debug_text.h"
#include "orblib/serialize/const_size_serialize.h"

namespace orbdb {

struct DBBtreeDataInfo {
  uint32_t chunk_size = 0;  // bytes per node chunk
  bool compact = false;     // per-node bases and minimal widths
  uint64_t root = 0;        // node id of the root while height > 0
  uint64_t len = 0;         // entries in the map
  uint32_t key_size = 8;    // always 8
  uint32_t value_size = 0;  // 0: set shape, 8: pair shape
  uint8_t height = 0;       // 0: no node; 1: the root is the only node
  bool dup_keys = false;
  uint8_t reserved = 0;
  ORB_CONST_SIZE_FIELDS(chunk_size, compact, root, len, key_size, value_size, height, dup_keys,
                        reserved)
  ORB_DEBUG_FIELDS(DBBtreeDataInfo, chunk_size, compact, root, len, key_size, value_size, height,
                   dup_keys, reserved)
  friend bool operator==(const DBBtreeDataInfo&, const DBBtreeDataInfo&) = default;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::DBBtreeDataInfo,
                        "orbdb::db_collections::db_btree_map::btree_map::DBBtreeDataInfo");
}  // namespace orblib
