// The packed triangular table of unordered pairs of n items: row lo holds the pairs (lo, hi)
// for hi > lo, rows one after another, L = n * (n - 1) / 2 entries in all.
#pragma once

#include <algorithm>
#include <cstddef>

#include "orblib/common/fatal.h"

namespace orblib {

// The entry of the pair (a, b), a != b, both below n, in a table of `len` entries; (a, b)
// and (b, a) share it.
inline size_t pair_index(size_t n, size_t len, size_t a, size_t b) {
  const size_t lo = std::min(a, b);
  const size_t hi = std::max(a, b);
  ORB_ASSERT(lo < hi && hi < n, "pair ({}, {}) outside a table of {} items", a, b, n);
  const size_t d = n - lo;
  // The rows from lo on hold d * (d - 1) / 2 entries; those before it the rest.
  const size_t tail = d <= 1 ? 0 : d * (d - 1) / 2;
  const size_t index = (hi - lo - 1) + len - tail;
  ORB_ASSERT(index < len, "pair index {} outside a table of {} entries", index, len);
  return index;
}

}  // namespace orblib
