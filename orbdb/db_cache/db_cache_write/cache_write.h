// The write cache: what write contexts have applied and no flush has written yet. A changed
// box keeps its applied pages, length and type in its own state (DBBoxState); the cache
// itself holds the set of those boxes and the byte counters that trigger a flush. The flush
// that makes it durable is the database's (db/db_flush).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>

#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/utils/fx_hash.h"

namespace orbdb {

struct DBCacheWrite {
  std::unordered_set<BoxId, orblib::FxHash> changed_boxes;
  uint64_t cached_page_bytes = 0;  // page size x pages held in changed boxes' cached_pages
  uint64_t released_bytes = 0;     // storage capacity of boxes removed since the last flush

  // Enters a box: its committed type and length become the cache's recorded ones.
  void track_box(DBBoxState& box);

  // The box's committed bytes: cached pages from memory, the rest from storage below the
  // stored length, zeros past it.
  static DBResult<void> read_committed(const DBBoxState& box, const DBStorageSingle& storage,
                                       uint64_t pos, std::span<uint8_t> buf) {
    return box.read_cached(storage, pos, buf);
  }
};

}  // namespace orbdb
