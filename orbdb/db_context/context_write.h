// Write contexts: the unit of change of a database. A context takes a box's write lock with
// its first change to it and keeps its pending pages, length and type in the box's state
// until it applies them to the write cache; another context changing that box meanwhile
// gets ResOccupied "Conflict write on box data". Reads through the context see its own
// pending data, then the write cache, then storage.
//
// A context dropped without commit is aborted by a background task: its box locks and
// pending data are undone and the boxes it created are removed.
//
// A collection operation that fails through a context may leave part of its change pending
// (nothing is rolled back); it poisons the context, whose apply, apply_and_sync and commit
// then refuse with LogicErr kPoisonedText. Dropping it aborts as always.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orbdb/db/db.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"

namespace orbdb {

class DBContextWriteView;

inline constexpr std::string_view kPoisonedText =
    "write context poisoned by a failed operation, drop it";

class DBContextWrite {
 public:
  DBContextWrite(std::shared_ptr<ORBDBWith> db, ContextId id);
  DBContextWrite(DBContextWrite&&) noexcept = default;
  DBContextWrite& operator=(DBContextWrite&&) = delete;
  // Starts the abort task unless committed.
  ~DBContextWrite();

  ContextId id() const { return state_.id; }
  // Marks the context as holding a partial change: it can only be dropped now.
  void poison() { poisoned_ = true; }
  bool poisoned() const { return poisoned_; }
  const DBContextWriteState& state() const { return state_; }
  // Waits for the write side of the database lock.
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
  bool poisoned_ = false;
};

// A context with (normally) the database lock's write side: every box operation goes through
// it. Ranges are checked against the length the context sees (InvalidRange past it).
class DBContextWriteView {
 public:
  using Guard = DBLock::Write;
  DBContextWriteView(DBContextWrite& ctx, std::optional<Guard> guard)
      : ctx_(&ctx), guard_(std::move(guard)) {}
  DBContextWriteView(DBContextWriteView&&) noexcept = default;

  DBContextWrite& ctx() { return *ctx_; }
  ORBDBWith& db() { return *ctx_->db_; }
  bool has_guard() const { return guard_.has_value(); }
  // The database state; a view without the lock here is a broken invariant.
  DBState& state();
  DBStorageSingle& storage() { return state().storage; }
  Guard& guard();
  // Takes the lock when the view has none.
  orblib::Future<void> ensure_lock();
  // Gives the lock back (a step that took it with ensure_lock ends).
  void release_lock() { guard_.reset(); }

  // The shared box of an id (DBDataDirty, or ValueNotFound "id not found when get box").
  orblib::Future<DBResult<std::shared_ptr<DBBox>>> get_box(BoxId id);
  // The box's length as this context sees it: pending when it holds the box, else committed.
  orblib::Future<uint64_t> box_view(const std::shared_ptr<DBBox>& box);
  orblib::Future<DBResult<void>> read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                          std::span<uint8_t> buf);
  // Writes into pending pages; the length is unchanged (set_box_len first to grow), and a
  // range past it is InvalidRange.
  orblib::Future<DBResult<void>> write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                           std::span<const uint8_t> data);
  // Bytes between the old and the new length read as zeros; a length past what a box can
  // hold is InvalidParam.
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
  // Takes the box's write lock for this context.
  DBResult<void> take_write_lock(DBBoxState& s);
  // The length this context sees.
  uint64_t view_len(const DBBoxState& s) const;

  DBContextWrite* ctx_;
  std::optional<Guard> guard_;
};

}  // namespace orbdb
