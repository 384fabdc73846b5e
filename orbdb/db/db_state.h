// The database's state and its one lock.
//
// Everything a database changes (the storage manager with its unit, the write cache, the box
// map and every box's state, the box-record list's box, the meta block) lives in one
// DBState behind one DBLock. There are no inner locks: a box's state is reached only with
// the StateKey the locked state holds, so nothing can touch it without the lock.
//
// The lock has two sides:
//  - writers (locked write contexts, the flush, the abort task, maintenance) take it whole,
//    one at a time: `co_await db->lock().write()`;
//  - readers of the committed state (locked plain contexts) share it:
//    `co_await db->lock().read()`.
// A writer gives the state to readers only while it waits for the disk: a flush's syncs run
// on the runtime's blocking threads, and readers work meanwhile on the state as the flush
// left it before the sync (the flush changes nothing until the sync returns; writers stay
// out, as the writer keeps the writers' side throughout).
//
// Order: the database lock before any collection lock. A task that holds a read share never
// asks for the write side (it would wait for itself). The box map has a tiny lock of its own,
// because readers that load a box change it; it is held for one lookup or insert, never
// across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "orbdb/db_cache/db_cache_write/cache_write.h"
#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_box.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/async_rw_lock.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/utils/array_utils/hybrid_vec.h"
#include "orblib/utils/fx_hash.h"

namespace orbdb {

using BoxRef = std::shared_ptr<DBBox>;
using BoxMap = std::unordered_map<BoxId, BoxRef, orblib::FxHash>;

// The box that holds the box-record list, with the length the list has grown to since the
// last flush (none: its storage capacity).
struct ListBoxState {
  DBBoxState box;
  std::optional<uint64_t> recorded_len;
};

struct DBState {
  DBState(DBStorageSingle storage, SafeMetaDup meta, ListBoxState list)
      : storage(std::move(storage)), list(std::move(list)), meta(meta) {}
  DBState(const DBState&) = delete;
  DBState& operator=(const DBState&) = delete;

  DBStorageSingle storage;
  DBCacheWrite cache;
  mutable orblib::TinyLockRaw<BoxMap> boxes;
  ListBoxState list;
  // The meta block as the file holds it (its valid copy names the backups of a flush in
  // progress).
  SafeMetaDup meta;
  StateKey key;

  DBBoxState& box(const BoxRef& b) { return b->state(key); }
  const DBBoxState& box(const BoxRef& b) const { return b->state(key); }
};

using ContextId = uint32_t;
// Never given out; the abort writes it into the owner of the boxes it releases.
inline constexpr ContextId kNoContext = 0xFFFFFFFF;

// What a write context owns: the boxes it has write-locked, its id, whether it is done.
struct DBContextWriteState {
  orblib::HybridVec<BoxId, 16> boxes;  // write-locked by this context, in the order taken
  ContextId id = 0;
  bool done = false;
};

class DBLock {
  struct Writers {};
  using StateLock = orblib::AsyncRwLock<std::unique_ptr<DBState>>;

 public:
  explicit DBLock(std::unique_ptr<DBState> state) : state_(std::move(state)) {}
  DBLock(const DBLock&) = delete;
  DBLock& operator=(const DBLock&) = delete;

  class [[nodiscard]] Write {
   public:
    Write(Write&&) noexcept = default;
    Write& operator=(Write&&) = delete;

    DBState& operator*() const { return get(); }
    DBState* operator->() const { return &get(); }
    DBState& get() const;
    // Makes every written byte durable (StorageIo::sync), on one of the runtime's blocking
    // threads; readers share the state until the sync has returned.
    orblib::Future<DBResult<void>> sync_unit();

   private:
    friend class DBLock;
    Write(DBLock* lock, orblib::AsyncLock<Writers>::Guard writers, StateLock::WriteGuard state)
        : lock_(lock), writers_(std::move(writers)), state_(std::in_place, std::move(state)) {}
    DBLock* lock_;
    orblib::AsyncLock<Writers>::Guard writers_;
    std::optional<StateLock::WriteGuard> state_;
  };

  class [[nodiscard]] Read {
   public:
    Read(Read&&) noexcept = default;
    Read& operator=(Read&&) = delete;
    const DBState& operator*() const { return **guard_; }
    const DBState* operator->() const { return &**guard_; }

   private:
    friend class DBLock;
    explicit Read(StateLock::ReadGuard g) : guard_(std::move(g)) {}
    StateLock::ReadGuard guard_;
  };

  orblib::Future<Write> write();
  orblib::Future<Read> read();
  // Direct access for the lock's sole owner (building the database before it is shared).
  DBState& get_mut_unlocked() { return *state_.get_mut_unlocked(); }

 private:
  orblib::AsyncLock<Writers> writers_;
  StateLock state_;
};

}  // namespace orbdb
