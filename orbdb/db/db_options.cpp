#include "orbdb/db/db_options.h"

#include <bit>
#include <cmath>

namespace orbdb {

namespace {
constexpr uint32_t kDefaultCacheSizeLimit = 0x1000000;
}  // namespace

DBResult<DBSettings> DBOptions::validate(const DBHeadInfo& head) const {
  const uint16_t p = cache_p_size;
  const auto p1 = static_cast<uint16_t>(p - 1);
  if (static_cast<uint16_t>(p ^ p1) <= p1) {
    return std::unexpected(DBErr::invalid_db_cfg("cache_p_size must be `2 ^ n`"));
  }
  // NaN and infinity would make every growth computation meaningless.
  if (!std::isfinite(free_space_ratio) || free_space_ratio < 0.5) {
    return std::unexpected(DBErr::invalid_db_cfg("free space ratio to small"));
  }
  DBSettings s;
  s.options = *this;
  if (s.options.cache_size_limit == 0) s.options.cache_size_limit = kDefaultCacheSizeLimit;
  s.head = head;
  s.page_mask = ~static_cast<uint64_t>(p) + 1;
  s.page_offset_mask = static_cast<uint64_t>(p) - 1;
  s.page_shift = static_cast<uint8_t>(std::countr_zero(p));
  return s;
}

}  // namespace orbdb
