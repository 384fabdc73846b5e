// Fuzz target: a B-tree map's stored data info. The first 12 bytes are the node store's
// element size (u32) and count (u64), the rest the record; it must decode and check
// without crashing, and an info that passes gives the editor a flush threshold and a root
// inside the node store.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint32_t elem_size;
  uint64_t elem_count;
  std::memcpy(&elem_size, data, 4);
  std::memcpy(&elem_count, data + 4, 8);
  auto rec = orbdb::BTreeStoreMeta::from_bytes(std::span(data + 12, size - 12));
  if (!rec) return 0;
  const auto& d = rec->data;
  if (!orbdb::check_data_info(d, elem_size, elem_count, d.value_size == 0 ? 0 : 8)) return 0;
  ORB_ASSERT(d.chunk_size >= 256 && d.height <= 64, "accepted a data info the editor refuses");
  ORB_ASSERT(d.height == 0 || d.root < elem_count, "root outside the node store");
  (void)orbdb::BTreeMapEditor<orbdb::SetShape>::flush_threshold(d);
  (void)orbdb::BTreeMapEditor<orbdb::PairShape>::flush_threshold(d);
  return 0;
}
