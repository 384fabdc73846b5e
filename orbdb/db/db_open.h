// The storage side of opening an existing database: the head checks, the undo of whatever an
// interrupted flush left behind (storage journal, write-cache backup, list-box backup), the
// chunk table with its free sets, and the root record. The schema and the collections are
// opened on top of this by the database handle.
//
// The undo is read and checked whole before anything is written: moved chunks, journaled
// table entries and both backups become one plan of writes, the table and the backups are
// checked as the plan would leave the file, and only then is the plan written. A damaged
// undo is an error that leaves the file as the crash left it. After the writes the restored
// state is synced and the meta block is rewritten without backup pointers before anything
// can reuse the backups' chunks, so a second crash soon after cannot restore from
// overwritten backups.
//
// Synchronous: the database runs it on a blocking thread.
#pragma once

#include <memory>
#include <string>

#include "orbdb/db/db_options.h"
#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_head.h"

namespace orbdb {

struct OpenedStorage {
  DBSettings settings;
  DBStorageSingle storage;
  SafeMetaDup meta;
  DBRootInfo root;
  BoxParts root_parts;
  BoxParts list_parts;  // the box of the common loose list
  bool undone = false;  // an interrupted flush was rolled back
};

// Loads the storage of the database on `unit`. Every failure releases the unit.
DBResult<OpenedStorage> open_storage(const DBOptions& options, std::unique_ptr<StorageUnit> unit);

}  // namespace orbdb
