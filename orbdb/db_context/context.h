// The plain context: no pending changes of its own. While a database is created or loaded
// it reads, writes, resizes and creates boxes straight in storage; afterwards, locked, it
// gives readers a consistent committed view through the write cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"

namespace orbdb {

class ORBDBWith;

class DBContext {
 public:
  using Guard = orblib::AsyncLock<DBStorageSingle>::Guard;
  DBContext(std::shared_ptr<ORBDBWith> db, std::optional<Guard> guard)
      : db_(std::move(db)), guard_(std::move(guard)) {}
  DBContext(DBContext&&) noexcept = default;

  // Waits for the database write lock.
  static orblib::Future<DBContext> lock(std::shared_ptr<ORBDBWith> db);
  // Nothing to do: a plain context is locked from the start or never writes.
  orblib::Future<void> ensure_lock() { co_return; }

  ORBDBWith& db() { return *db_; }
  bool has_guard() const { return guard_.has_value(); }
  // The storage manager; a context without the write lock here is a broken invariant.
  DBStorageSingle& storage();

  // The shared box of an id (DBDataDirty on a dirty database, ValueNotFound "id not found
  // when get box" without a record).
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box(BoxId id);
  // get_box, keeping the box alive as long as this context.
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box_direct(BoxId id);
  // Allocates a box's space and records it (type None); kept like get_box_direct.
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> create_box_direct(uint64_t len);
  // Storage access through the box's parts; a range past the box's space is InvalidRange.
  orblib::Future<DBResult<void>> read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                          std::span<uint8_t> buf);
  orblib::Future<DBResult<void>> write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                           std::span<const uint8_t> data);
  // Grows the box's space when needed (never shrinks it), sets its stored length and
  // rewrites its record.
  orblib::Future<DBResult<void>> set_box_len(const std::shared_ptr<DBBox>& box, uint64_t len);
  // Sets the stored type and rewrites the record.
  orblib::Future<DBResult<void>> set_box_type(const std::shared_ptr<DBBox>& box,
                                              DBBoxDataType type);
  // The committed bytes: the write cache's pages first, storage for the rest.
  orblib::Future<DBResult<void>> read_committed(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                std::span<uint8_t> buf);

 private:
  std::shared_ptr<ORBDBWith> db_;
  std::optional<Guard> guard_;
  std::vector<std::shared_ptr<DBBox>> kept_;
};

}  // namespace orbdb
