// Fuzz target: a row index slot. Byte 0 is the tag, bytes 1-16 the element, the rest a
// block's data: an inline value is at most 15 bytes of the element, a row decodes back to
// the same bytes, and a row's value lies inside the data or is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orbdb/db_collections/db_bytes_list/bytes_list_types.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  const std::span<const uint8_t> elem(data + 1, 16);
  const std::span<const uint8_t> blk_data(data + 17, size - 17);
  auto slot = orbdb::bytes_list::decode_slot(elem, data[0]);
  if (!slot) return 0;
  if (const auto* v = std::get_if<orbdb::bytes_list::InlineValue>(&*slot)) {
    const auto b = v->bytes();
    ORB_ASSERT(b.size() <= 15 && std::equal(b.begin(), b.end(), elem.begin()),
               "inline value misread");
    return 0;
  }
  const auto& row = std::get<orbdb::BytesListRow>(*slot);
  const auto back = row.to_bytes();
  ORB_ASSERT(std::memcmp(back.data(), elem.data(), 16) == 0, "row changed on a round trip");
  if (auto v = row.slice_of(blk_data)) {
    ORB_ASSERT(
        v->data() >= blk_data.data() && v->data() + v->size() <= blk_data.data() + blk_data.size(),
        "a row's value past the data");
  }
  return 0;
}
