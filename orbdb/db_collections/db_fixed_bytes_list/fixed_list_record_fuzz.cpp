// Fuzz target: a fixed bytes list's stored record. The first 8 bytes are the box length and
// the owner's meta size, the next 20 the record; it must decode and check against the box
// without crashing, and a record that passes keeps every element inside the box.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orbdb::db_fixed_bytes_list::MInfo;
  if (size < 8) return 0;
  uint32_t box_len, meta_size;
  std::memcpy(&box_len, data, 4);
  std::memcpy(&meta_size, data + 4, 4);
  auto info = orblib::cs::deserialize_from<MInfo>(std::span(data + 8, size - 8));
  if (!info) return 0;
  if (!info->check_meta_size(meta_size)) return 0;
  if (!info->check_layout(box_len)) return 0;
  ORB_ASSERT(info->data_offset <= box_len, "data offset past the box");
  if (info->elem_count > 1) {
    uint64_t bytes;
    ORB_ASSERT(!__builtin_mul_overflow(info->elem_count, uint64_t{info->elem_size}, &bytes) &&
                   bytes <= box_len - info->data_offset,
               "elements past the box");
  }
  return 0;
}
