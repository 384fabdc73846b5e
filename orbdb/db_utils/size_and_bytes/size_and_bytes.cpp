#include "orbdb/db_utils/size_and_bytes/size_and_bytes.h"

#include <algorithm>

namespace orbdb::size_and_bytes {

size_t significant_len(std::span<const uint8_t> bytes, size_t min) {
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return std::max(n, std::min(min, bytes.size()));
}

}  // namespace orbdb::size_and_bytes
