// The write cache: what write contexts have applied and no flush has written yet. A changed
// box keeps its applied pages, length and type in its own state (DBBoxState); the cache
// itself holds the set of those boxes and the byte counters that trigger a flush.
//
// The flush makes the cache durable, crash-safe at every point:
//   1. refuse a dirty database;
//   2. back up the old bytes of every cached page that differs from the file, rewrite
//      records, resize boxes;
//   3. back up the old bytes of the changed pages of the box-record list;
//   4. write the storage journal (old table entries, moved chunks, head pointers);
//   5. meta write naming the three backups: from here a crash rolls back;
//   6-8. write pages, list pages and the chunk table in place;
//   9. meta write without backups: the commit point.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>

#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"
#include "orblib/utils/fx_hash.h"

namespace orbdb {

class ORBDBWith;

struct DBCacheWrite {
  std::unordered_set<BoxId, orblib::FxHash> changed_boxes;
  uint64_t cached_page_bytes = 0;  // page size x pages held in changed boxes' cached_pages
  uint64_t released_bytes = 0;     // storage capacity of boxes removed since the last flush

  // Enters a box: its committed type and length become the cache's recorded ones.
  void track_box(DBBoxState& box);

  // The box's committed bytes: cached pages from memory, the rest from storage below the
  // parts' capacity (bytes of the buffer past it are left as they are).
  static DBResult<void> read_committed(const DBBoxState& box, const DBStorageSingle& storage,
                                       uint64_t pos, std::span<uint8_t> buf) {
    return box.read_cached(storage, pos, buf);
  }

  // The flush steps; the caller holds the database write lock (`storage`).
  static orblib::Future<DBResult<void>> flush(ORBDBWith& db, DBStorageSingle& storage);
};

}  // namespace orbdb
