/*
 * Two read-only checks on a decoded record, the meta size first and then the layout, each
 * reporting a mismatch as a data error.
 */
#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"

namespace orbdb::db_fixed_bytes_list {

namespace {
constexpr std::string_view kMetaSizeNotMatch = "Fixed bytes list meta size not match";
}  // namespace

DBResult<void> MInfo::check_meta_size(uint32_t expected) const {
  if (is_unset() || meta_size == expected) return {};
  return std::unexpected(DBErr::db_data_err(std::string(kMetaSizeNotMatch)));
}

DBResult<void> MInfo::check_layout(uint64_t box_len) const {
  // Summed in 64 bits: a meta_size near the uint32_t maximum plus 20 would wrap to a small bound.
  if (uint64_t{data_offset} < uint64_t{meta_size} + 20 || data_offset > box_len) {
    return std::unexpected(DBErr::db_data_err("invalid bytes list info"));
  }
  uint64_t bytes;
  // The subtraction cannot wrap, as an offset past the box was refused above.
  if (__builtin_mul_overflow(elem_count, uint64_t{elem_size}, &bytes) ||
      (elem_count > 1 && bytes > box_len - data_offset)) {
    return std::unexpected(DBErr::db_data_err("fixed bytes list elements past the box"));
  }
  return {};
}

}  // namespace orbdb::db_fixed_bytes_list
