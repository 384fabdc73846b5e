/*
 * Packs equal-sized byte rows end to end in one vector and hands out views into it; the bounds
 * check for a row sits in row(), which row_mut() and the iterators of rows() go through.
 */
#include "orblib/utils/collections/row_list.h"

#include "orblib/common/num_cast.h"

namespace orblib {

RowList::RowList(size_t row_size, size_t capacity) : row_size_(row_size) {
  bytes_.reserve(row_size * capacity);
}

void RowList::resize(size_t n) {
  bytes_.resize(n * row_size_, 0);
}

void RowList::push(std::span<const uint8_t> row) {
  ORB_ASSERT(row.size() == row_size_, "RowList push of {} bytes into rows of {}", row.size(),
             row_size_);
  bytes_.insert(bytes_.end(), row.begin(), row.end());
}

std::span<const uint8_t> RowList::row(size_t r) const {
  // With a row size of 0, len() is 0 and the check below would fail for every r.
  if (row_size_ == 0) return {};
  ORB_ASSERT(r < len(), "range end index {} out of range for slice of length {}",
             sat_mul(sat_add(r, size_t{1}), row_size_), bytes_.size());
  return std::span<const uint8_t>(bytes_).subspan(r * row_size_, row_size_);
}

std::span<uint8_t> RowList::row_mut(size_t r) {
  // Reuses the checks of row(); only its offset is then applied to the mutable buffer.
  const auto r_const = row(r);
  return {bytes_.data() + (r_const.data() - bytes_.data()), r_const.size()};
}

RowList::Rows RowList::rows(size_t first, size_t last, size_t col) const {
  ORB_ASSERT(col <= row_size_, "RowList column {} beyond the row size {}", col, row_size_);
  return Rows(this, first, last, col);
}

}  // namespace orblib
