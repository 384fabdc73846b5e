// Runs a list of box operations as one write context, for tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb::test_support {

struct TxOp {
  enum Kind { Create, Write, SetLen, SetType, Remove } kind = Create;
  BoxId id = 0;                // Write, SetLen, SetType, Remove; Create: index into the results
  uint64_t n = 0;              // Create: length; Write: position; SetLen: length
  std::vector<uint8_t> bytes;  // Create (written at 0), Write
  DBBoxDataType type = DBBoxDataType::Binary;
};

TxOp create_op(std::vector<uint8_t> bytes);
TxOp write_op(BoxId id, uint64_t pos, std::vector<uint8_t> bytes);
TxOp len_op(BoxId id, uint64_t len);
TxOp remove_op(BoxId id);
TxOp type_op(BoxId id, DBBoxDataType type);

enum class TxEnd {
  ApplyAndSyncCommit,  // apply_and_sync, then commit
  Commit,              // commit only (applies, no flush)
  Drop,                // dropped without commit: the abort task runs
  ApplyDrop,           // apply, then dropped
};

// The boxes a new database holds, ids 0 to 5: the root schema's and the schema-name list's
// (its data list and row index, their free-slot maps, its free-information map).
inline constexpr BoxId kOwnBoxes = 6;

// The ids of the boxes created, in order; the first failing operation's error otherwise.
DBResult<std::vector<BoxId>> run_tx(const DBRef& db, std::vector<TxOp> ops, TxEnd end);

// Every box's bytes as a fresh context sees them (its length from box_view).
DBResult<std::vector<uint8_t>> read_box(const DBRef& db, BoxId id);
// A box's data type as a fresh context sees it.
DBResult<DBBoxDataType> box_type(const DBRef& db, BoxId id);

// Waits until no write context is alive, abort tasks included (`db` is then the only
// reference).
void wait_contexts_done(const DBRef& db);

DBRef create_db(const std::string& path, DBOptions options = {});
DBRef load_db(const std::string& path, DBOptions options = {});
// The same on a storage unit (a memory one, one that injects faults).
DBResult<DBRef> create_on(std::unique_ptr<StorageUnit> unit, DBOptions options = {});
DBResult<DBRef> load_on(std::unique_ptr<StorageUnit> unit, DBOptions options = {});
// A new database in memory, over `bytes` (a fresh vector when null); aborts the test on failure.
DBRef mem_db(std::shared_ptr<std::vector<uint8_t>> bytes = nullptr);
// The storage alone (ORBDBWith::open_storage): no schema.
DBResult<DBRef> open_storage_on(std::unique_ptr<StorageUnit> unit, DBOptions options = {});

// The database lock's write side, from a test thread.
DBLock::Write lock_now(const DBRef& db);
// Boxes recorded in the box-record list.
uint64_t list_used(const DBRef& db);

std::vector<uint8_t> pattern(uint8_t seed, size_t n);

}  // namespace orbdb::test_support
