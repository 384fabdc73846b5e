/*
 * Splices bytes into a vector in place: the range is checked, a replacement overlapping the buffer
 * is copied aside, the tail behind the range is shifted to its new position, and the replacement
 * is written last. With equal lengths the tail stays put and only the final copy runs.
 */
#include "orblib/utils/array_utils/vec_enhance.h"

#include <cstring>

#include "orblib/common/fatal.h"

namespace orblib {

void VecEnhance::replace_range(std::vector<uint8_t>& buf, size_t start, size_t end,
                               std::span<const uint8_t> replacement) {
  ORB_ASSERT(start <= end, "slice index starts at {} but ends at {}", start, end);
  ORB_ASSERT(end <= buf.size(), "range end index {} out of range for slice of length {}", end,
             buf.size());
  // Growing may reallocate, and the moves below overwrite the range: a replacement that
  // lives inside the buffer is copied out first.
  std::vector<uint8_t> own_copy;
  if (!replacement.empty() && !buf.empty()) {
    const auto* lo = buf.data();
    const auto* hi = buf.data() + buf.size();
    if (replacement.data() < hi && replacement.data() + replacement.size() > lo) {
      own_copy.assign(replacement.begin(), replacement.end());
      replacement = own_copy;
    }
  }
  const size_t old_len = buf.size();
  const size_t range_len = end - start;
  const size_t tail_len = old_len - end;
  if (replacement.size() > range_len) {
    // Replacing [1, 3) of 5 bytes with 4 bytes gives 5 + (4 - 2) = 7. The resize comes first so
    // that the 2 tail bytes have room to move from 3 to 5.
    const size_t new_len = old_len + (replacement.size() - range_len);
    buf.resize(new_len);
    if (buf.capacity() >= 2 * new_len) buf.shrink_to_fit();
    std::memmove(buf.data() + start + replacement.size(), buf.data() + end, tail_len);
  } else if (replacement.size() < range_len) {
    // The tail moves down before the resize, which would otherwise cut it off.
    std::memmove(buf.data() + start + replacement.size(), buf.data() + end, tail_len);
    buf.resize(old_len - (range_len - replacement.size()));
  }
  if (!replacement.empty()) std::memcpy(buf.data() + start, replacement.data(), replacement.size());
}

}  // namespace orblib
