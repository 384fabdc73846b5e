#include "orbdb/db_cache/db_cache_write/cache_write.h"

namespace orbdb {

void DBCacheWrite::track_box(DBBoxState& box) {
  if (box.cache_flags & kCacheInCache) return;
  changed_boxes.insert(box.id);
  box.cache_type = box.stored_type;
  box.cache_len = box.stored_len;
  box.cache_flags |= kCacheInCache;
}

}  // namespace orbdb
