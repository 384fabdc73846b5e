// Write contexts: the unit of change of a database. A context takes a box's write lock with
// its first change to it and keeps its pending pages, length and type in the box's state
// until it applies them to the write cache; another context changing that box meanwhile
// gets ResOccupied "Conflict write on box data". Reads through the context see its own
// pending data, then the write cache, then storage.
//
// A context dropped without commit is aborted by a background task: its box locks and
// pending data are undone and the boxes it created are removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"
#include "orblib/utils/array_utils/hybrid_vec.h"

namespace orbdb {

class ORBDBWith;
class DBContextWriteView;

using ContextId = uint32_t;
// Never given out; the abort writes it into the owner of the boxes it releases.
inline constexpr ContextId kNoContext = 0xFFFFFFFF;

struct DBContextWriteState {
  orblib::HybridVec<BoxId, 16> boxes;  // write-locked by this context, in the order taken
  ContextId id = 0;
  bool done = false;
};

class DBContextWrite {
 public:
  DBContextWrite(std::shared_ptr<ORBDBWith> db, ContextId id);
  DBContextWrite(DBContextWrite&&) noexcept = default;
  DBContextWrite& operator=(DBContextWrite&&) = delete;
  // Starts the abort task unless committed.
  ~DBContextWrite();

  ContextId id() const { return state_.id; }
  const DBContextWriteState& state() const { return state_; }
  // Waits for the database write lock.
  orblib::Future<DBContextWriteView> lock();
  // Applies what is pending, releasing every box lock, and retires the context. A failed
  // apply leaves the context to the abort task. Call after every view is gone.
  orblib::Future<DBResult<void>> commit();

 private:
  friend class DBContextWriteView;
  friend class ORBDBWith;
  static orblib::Future<void> abort(std::shared_ptr<ORBDBWith> db, DBContextWriteState state);

  std::shared_ptr<ORBDBWith> db_;
  DBContextWriteState state_;
};

// A context with (normally) the database write lock: every box operation goes through it.
class DBContextWriteView {
 public:
  using Guard = orblib::AsyncLock<DBStorageSingle>::Guard;
  DBContextWriteView(DBContextWrite& ctx, std::optional<Guard> guard)
      : ctx_(&ctx), guard_(std::move(guard)) {}
  DBContextWriteView(DBContextWriteView&&) noexcept = default;

  DBContextWrite& ctx() { return *ctx_; }
  ORBDBWith& db() { return *ctx_->db_; }
  bool has_guard() const { return guard_.has_value(); }
  // The storage manager; a view without the write lock here is a broken invariant.
  DBStorageSingle& storage();
  // Takes the write lock when the view has none.
  orblib::Future<void> ensure_lock();

  // The shared box of an id (DBDataDirty, or ValueNotFound "id not found when get box").
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box(BoxId id);
  // The box's length as this context sees it: pending when it holds the box, else committed.
  orblib::Future<uint64_t> box_view(const std::shared_ptr<DBBox>& box);
  orblib::Future<DBResult<void>> read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                          std::span<uint8_t> buf);
  // Writes into pending pages; the length is unchanged (set_box_len first to grow).
  orblib::Future<DBResult<void>> write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                           std::span<const uint8_t> data);
  orblib::Future<DBResult<void>> set_box_len(const std::shared_ptr<DBBox>& box, uint64_t len);
  orblib::Future<DBResult<void>> set_box_type(const std::shared_ptr<DBBox>& box,
                                              DBBoxDataType type);
  // Marks a box for removal at the next apply.
  orblib::Future<DBResult<void>> remove_box(BoxId id);
  // A new box of `len` bytes, type None, write-locked by this context.
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> create_box(uint64_t len);
  // Moves the pending changes into the write cache; the context keeps its box locks.
  orblib::Future<DBResult<void>> apply();
  // apply, then flush to the file.
  orblib::Future<DBResult<void>> apply_and_sync();

 private:
  friend class ORBDBWith;
  // Takes the box's write lock for this context (the box's lock is held).
  DBResult<void> take_write_lock(DBBoxState& s);

  DBContextWrite* ctx_;
  std::optional<Guard> guard_;
};

}  // namespace orbdb
