// The flush: makes the write cache durable, crash-safe at every point.
//   1. refuse a dirty database;
//   2. back up the old bytes of every cached page that differs from the file, rewrite
//      records, resize boxes;
//   3. back up the old bytes of the changed pages of the box-record list;
//   4. write the storage journal (old table entries, moved chunks, head pointers);
//   5. meta write naming the three backups: from here a crash rolls back;
//   6-8. write pages, list pages and the chunk table in place;
//   9. meta write without backups: the commit point.
// Each meta write syncs twice; the syncs run on the runtime's blocking threads, and
// committed readers share the state while they do.
#pragma once

#include "orbdb/db/db_state.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"

namespace orbdb {

class ORBDBWith;

// The caller holds the write side of the database lock.
orblib::Future<DBResult<void>> flush_cache(ORBDBWith& db, DBLock::Write& w);

}  // namespace orbdb
