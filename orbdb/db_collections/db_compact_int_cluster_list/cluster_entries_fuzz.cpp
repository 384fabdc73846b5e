// Fuzz target: cluster-list entries. The first 6 bytes are the stored widths and element
// size; the rest are elements of that size. Checked widths decode every element, and what
// decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orbdb/db_collections/db_compact_int_cluster_list/db_compact_int_cluster_list.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orbdb::DBCompactIntClusterList;
  if (size < 6) return 0;
  const orbdb::SchemaMata w{data[0], data[1]};
  uint32_t elem_size;
  std::memcpy(&elem_size, data + 2, 4);
  if (!DBCompactIntClusterList::check_widths(elem_size, w)) return 0;
  const size_t es = size_t{w.w0} + w.w1;
  std::span<const uint8_t> rest(data + 6, size - 6);
  for (size_t at = 0; es > 0 && at + es <= rest.size(); at += es) {
    auto el = rest.subspan(at, es);
    auto pair = DBCompactIntClusterList::decode_pair(el, w);
    ORB_ASSERT(pair.has_value(), "checked widths do not decode");
    auto back = DBCompactIntClusterList::encode_pair(*pair, w);
    ORB_ASSERT(back.has_value(), "a decoded pair does not encode");
    ORB_ASSERT(std::equal(back->begin(), back->end(), el.begin(), el.end()),
               "a pair encodes to other bytes");
  }
  // A short element fails cleanly.
  (void)DBCompactIntClusterList::decode_pair(rest.first(std::min(rest.size(), es ? es - 1 : 0)), w);
  return 0;
}
