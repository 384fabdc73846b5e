// The plain context: no pending changes of its own. Locked for reading (`lock`), it gives
// readers a consistent committed view through the write cache, sharing the database lock
// with other readers, also while a flush waits for the disk. Locked for direct storage
// access (`lock_direct`: creating and loading a database, tools and tests), it reads,
// writes, resizes and creates boxes straight in storage, holding the lock's write side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"

namespace orbdb {

class DBContext {
 public:
  DBContext(std::shared_ptr<ORBDBWith> db, std::optional<DBLock::Read> read)
      : db_(std::move(db)), read_(std::move(read)) {}
  DBContext(std::shared_ptr<ORBDBWith> db, std::optional<DBLock::Write> write)
      : db_(std::move(db)), write_(std::move(write)) {}
  DBContext(DBContext&&) noexcept = default;

  // Waits for a share of the database lock (the committed state, read only).
  static orblib::Future<DBContext> lock(std::shared_ptr<ORBDBWith> db);
  // Waits for the lock's write side: direct storage access.
  static orblib::Future<DBContext> lock_direct(std::shared_ptr<ORBDBWith> db);
  // Nothing to do: a plain context is locked from the start.
  orblib::Future<void> ensure_lock() { co_return; }

  ORBDBWith& db() { return *db_; }
  bool has_guard() const { return read_.has_value() || write_.has_value(); }
  // Whether the context may change storage (locked for direct access).
  bool can_write() const { return write_.has_value(); }
  // The state as this context may see it; a context without the lock here is a broken
  // invariant, and so is a change through a context locked for reading.
  const DBState& state() const;
  DBState& state_mut();
  const DBStorageSingle& storage() const { return state().storage; }

  // The shared box of an id (DBDataDirty on a dirty database, ValueNotFound "id not found
  // when get box" without a record).
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box(BoxId id);
  // get_box, keeping the box alive as long as this context.
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box_direct(BoxId id);
  // Allocates a box's space and records it (type None); kept like get_box_direct.
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> create_box_direct(uint64_t len);
  // Storage access through the box's parts; a range past the box's stored length is
  // InvalidRange.
  orblib::Future<DBResult<void>> read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                          std::span<uint8_t> buf);
  orblib::Future<DBResult<void>> write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                           std::span<const uint8_t> data);
  // Grows the box's space when needed (never shrinks it), sets its stored length and
  // rewrites its record; bytes it grows over read as zeros.
  orblib::Future<DBResult<void>> set_box_len(const std::shared_ptr<DBBox>& box, uint64_t len);
  // Sets the stored type and rewrites the record.
  orblib::Future<DBResult<void>> set_box_type(const std::shared_ptr<DBBox>& box,
                                              DBBoxDataType type);
  // The committed bytes: the write cache's pages first, storage for the rest; a range past
  // the committed length is InvalidRange.
  orblib::Future<DBResult<void>> read_committed(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                std::span<uint8_t> buf);

 private:
  std::shared_ptr<ORBDBWith> db_;
  std::optional<DBLock::Read> read_;
  std::optional<DBLock::Write> write_;
  std::vector<std::shared_ptr<DBBox>> kept_;
};

}  // namespace orbdb
