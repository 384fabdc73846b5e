// The storage side of opening an existing database: the head checks, the undo of whatever an
// interrupted flush left behind (storage journal, write-cache backup, list-box backup), the
// chunk table with its free sets, and the root record. The schema and the collections are
// opened on top of this by the database handle.
//
// After an undo the restored state is synced and the meta block is rewritten without backup
// pointers before anything can reuse the backups' chunks, so a second crash soon after
// cannot restore from overwritten backups.
#pragma once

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

// Opens and locks the file at `path` and loads its storage. Every failure releases the file.
DBResult<OpenedStorage> open_storage(const DBOptions& options, std::string path);

}  // namespace orbdb
