// The open database: the handle every context, collection and flush works through.
//
//   auto db = ORB_CO_TRY(co_await ORBDBWith::load(options, path));
//   DBContextWrite ctx = co_await db->new_write_ctx();
//   {
//     DBContextWriteView v = co_await ctx.lock();     // the database write lock
//     auto box = ORB_CO_TRY(co_await v.create_box(1024));
//     ORB_CO_TRY(co_await v.write_box(box, 0, bytes));
//     ORB_CO_TRY(co_await v.apply_and_sync());        // durable when this returns
//   }
//   ORB_CO_TRY(co_await ctx.commit());
//
// Locks, outermost first: the write lock (owns the storage manager; a locked context or a
// flush holds it), the write cache, the box map, the box-record list, one box, the meta
// block. A failed change marks the database dirty: it then refuses every later change and
// flush until it is opened again, so a half-done change never reaches the file.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orbdb/db/db_options.h"
#include "orbdb/db_cache/db_cache_write/cache_write.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_storage/db_storage_safe_meta.h"
#include "orbdb/db_storage/storage_manager/storage_manager_single/storage_manager_single.h"
#include "orbdb/db_structure/db_box.h"
#include "orbdb/db_structure/db_head.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/utils/fx_hash.h"

namespace orbdb {

using BoxRef = std::shared_ptr<DBBox>;
using BoxMap = std::unordered_map<BoxId, BoxRef, orblib::FxHash>;
using WriteGuard = orblib::AsyncLock<DBStorageSingle>::Guard;

// The box that holds the box-record list, with the length the list has grown to since the
// last flush (none: its storage capacity).
struct ListBoxState {
  DBBoxState box;
  std::optional<uint64_t> recorded_len;
};

struct ContextIds {
  std::unordered_set<uint32_t, orblib::FxHash> used;
  uint32_t last = 0xFFFFFFFF;  // the first id given out is 0
};

struct IdleCleanState {
  uint64_t last_commit_ms = 0;
  bool scheduled = false;
};

class ORBDBWith : public std::enable_shared_from_this<ORBDBWith> {
 public:
  // Lays out a new database in the file at `path`, which is empty or absent, and flushes it.
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> create(DBOptions options,
                                                                     std::string path);
  // Opens the database stored at `path`, first undoing whatever an interrupted flush left.
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> load(DBOptions options,
                                                                   std::string path);

  orblib::Future<DBContextWrite> new_write_ctx();
  // Takes the write lock, flushes the write cache and releases the lock.
  orblib::Future<DBResult<void>> sync_locked();
  // Flushes the write cache; the caller holds the write lock (`storage` is its value). A
  // failure is logged and marks the database dirty; a success is announced on sync_event().
  orblib::Future<DBResult<void>> sync(DBStorageSingle& storage);
  // Moves a locked context's pending changes into the write cache; `release` gives up the
  // write locks of all its boxes (a commit), else only of removed ones.
  orblib::Future<DBResult<void>> apply_ctx(DBContextWriteView& view, bool release);

  // The shared box of an id, loaded from its record on first use.
  orblib::Future<DBResult<BoxRef>> get_box(const DBStorageSingle& storage, BoxId id);
  // The record of a new box, and its shared state (not yet in the box map). The caller
  // holds the box map's lock; takes the list's.
  orblib::Future<DBResult<BoxRef>> insert_box_record(const DBStorageSingle& storage, BoxParts parts,
                                                     uint64_t len, DBBoxDataType type);
  // Rewrites a box's record from its parts, stored length and stored type; the list box
  // has none. The caller holds the box's lock.
  orblib::Future<DBResult<void>> write_box_record(const DBStorageSingle& storage,
                                                  const DBBoxState& box);
  // Changes a box's space in storage and its stored length, and rewrites its record.
  orblib::Future<DBResult<void>> resize_box_storage(DBStorageSingle& storage, DBBoxState& box,
                                                    uint64_t new_len);
  orblib::Future<DBResult<void>> set_box_type(const DBStorageSingle& storage, DBBoxState& box,
                                              uint16_t type);
  // A new box of `len` bytes and type None: space, record, box map entry. Any failure marks
  // the database dirty.
  orblib::Future<DBResult<BoxRef>> create_box_record(DBStorageSingle& storage, uint64_t len);
  // Carries out a box's removal: out of the box map (whose lock the caller holds) and the
  // write cache, its record freed, its chunks held until the next flush.
  orblib::Future<DBResult<void>> remove_box_now(DBStorageSingle& storage, BoxMap& map, BoxRef box);
  // Rebuilds the parts of every loaded box that holds one of the `moved` chunks, from its
  // first entry: their positions changed.
  orblib::Future<DBResult<void>> refresh_box_parts(const DBStorageSingle& storage,
                                                   std::span<const MovedChunk> moved);

  const DBSettings& settings() const { return settings_; }
  uint64_t page_size() const { return settings_.options.cache_p_size; }
  bool is_dirty() const { return dirty_.load(std::memory_order_acquire) != 0; }
  void set_dirty() { dirty_.store(1, std::memory_order_release); }
  const DBRootInfo& root() const { return root_; }
  const std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>>& sync_event() const {
    return sync_event_;
  }
  // The database write lock; its value is the storage manager.
  orblib::AsyncLock<DBStorageSingle>& write_lock() { return storage_; }

  // ---- used by contexts and the flush ----
  orblib::AsyncLock<DBCacheWrite>& cache() { return cache_; }
  orblib::AsyncLock<BoxMap>& box_map() { return boxes_; }
  orblib::AsyncLock<ListBoxState>& list_box() { return list_; }
  // The meta block as the file holds it (its valid copy names the backups of a flush in
  // progress).
  orblib::AsyncLock<SafeMetaDup>& meta() { return meta_; }
  orblib::AsyncLock<ContextIds>& ctx_ids() { return ctx_ids_; }
  // Notes a commit for the idle clean.
  void note_write_activity();

  ORBDBWith(DBSettings settings, DBStorageSingle storage, SafeMetaDup meta, DBRootInfo root,
            BoxParts list_parts);

 private:
  DBSettings settings_;
  orblib::AsyncLock<DBStorageSingle> storage_;
  orblib::AsyncLock<DBCacheWrite> cache_;
  orblib::AsyncLock<ContextIds> ctx_ids_;
  orblib::AsyncLock<BoxMap> boxes_;
  orblib::AsyncLock<SafeMetaDup> meta_;
  orblib::AsyncLock<ListBoxState> list_;
  DBRootInfo root_;
  orblib::TinyLockRaw<IdleCleanState> idle_;
  std::atomic<uint8_t> dirty_{0};
  std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> sync_event_;

  friend class DBContextWriteView;
  friend class DBContextWrite;
};

using DBRef = std::shared_ptr<ORBDBWith>;

}  // namespace orbdb
