// Fuzz target: B-tree node decode. The first byte picks a data info from a table of valid
// ones (shape, compact, chunk size, height, entry count); the rest, cut or zero-padded to
// the chunk size, is the chunk. A chunk that decodes must re-encode with its decoded info
// and decode to the same node.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/tree_data.h"
#include "orblib/common/fatal.h"

namespace {

using namespace orbdb;

template <BTreeShape S>
void check(const DBBtreeDataInfo& d, const std::vector<uint8_t>& chunk) {
  auto node = BTreeNode<S>::decode(chunk, d);
  if (!node) return;
  auto again = BTreeNode<S>::encode(d, node->info, node->entries);
  ORB_ASSERT(again.has_value(), "a decoded node does not encode: {}", again.error().to_string());
  auto back = BTreeNode<S>::decode(*again, d);
  ORB_ASSERT(back.has_value(), "a re-encoded node does not decode: {}", back.error().to_string());
  ORB_ASSERT(back->entries == node->entries, "a re-encoded node decodes to other entries");
  ORB_ASSERT(back->info == node->info, "a re-encoded node decodes to another info");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  DBBtreeDataInfo d;
  d.chunk_size = (pick & 1) ? 1024 : 256;
  d.compact = pick & 2;
  d.value_size = (pick & 4) ? 8 : 0;
  d.height = (pick & 8) ? 1 : 3;
  d.len = (pick >> 4) * 17;
  std::vector<uint8_t> chunk(d.chunk_size, 0);
  for (size_t i = 1; i < size && i - 1 < chunk.size(); ++i) chunk[i - 1] = data[i];
  if (d.value_size == 8) {
    check<PairShape>(d, chunk);
  } else {
    check<SetShape>(d, chunk);
  }
  return 0;
}
