#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"

namespace orbdb::db_fixed_bytes_list {

namespace {
constexpr std::string_view kMetaSizeNotMatch = "Fixed bytes list meta size not match";
}  // namespace

DBResult<void> MInfo::check_meta_size(uint32_t expected) const {
  if (is_unset() || meta_size == expected) return {};
  return std::unexpected(DBErr::db_data_err(std::string(kMetaSizeNotMatch)));
}

}  // namespace orbdb::db_fixed_bytes_list
