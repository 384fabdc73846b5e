// The open database: the handle every context, collection and flush works through.
//
//   auto db = ORB_CO_TRY(co_await ORBDBWith::load(options, path));
//   DBContextWrite ctx = co_await db->new_write_ctx();
//   {
//     DBContextWriteView v = co_await ctx.lock();     // the database lock's write side
//     auto box = ORB_CO_TRY(co_await v.create_box(1024));
//     ORB_CO_TRY(co_await v.write_box(box, 0, bytes));
//     ORB_CO_TRY(co_await v.apply_and_sync());        // durable when this returns
//   }
//   ORB_CO_TRY(co_await ctx.commit());
//
// Everything the database changes sits behind its one lock (db_state.h). A failed change
// marks the database dirty: it then refuses every later change and flush until it is opened
// again, so a half-done change never reaches the file.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "orbdb/db/db_options.h"
#include "orbdb/db/db_state.h"
#include "orbdb/db_structure/db_head.h"
#include "orblib/common/error.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/cycle_notifier.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "orblib/utils/fx_hash.h"

namespace orbdb {

class DBContextWrite;
class ORBDBWith;

struct ContextIds {
  std::unordered_set<uint32_t, orblib::FxHash> used;
  uint32_t last = 0xFFFFFFFF;  // the first id given out is 0
};

struct IdleCleanState {
  uint64_t last_commit_ms = 0;
  bool scheduled = false;  // an idle-clean task is running
};

// A collection's rearrange hook, keyed by (its box, its kind): the rearrange task takes the
// hooks at its next wake-up and runs each one's task to completion, one after the other, in
// key order. A hook's state must not hold the database (the hook map is the database's).
struct RearrangeHookKey {
  uint64_t box;
  uint16_t kind;  // the collection's box data type, as DBBoxDataType::BytesList
  friend auto operator<=>(const RearrangeHookKey&, const RearrangeHookKey&) = default;
};
// Makes a hook's task from the database, the hook's state and its key. A failure is logged
// ("Rearrange hook callback failed: {}") and the next hook runs. The task gets the only
// strong reference the rearrange task holds: one that pauses holding it weakly lets the last
// handle's drop close the file meanwhile.
using RearrangeTaskMaker = orblib::Future<orblib::Result<void>> (*)(std::shared_ptr<ORBDBWith> db,
                                                                    std::shared_ptr<void> state,
                                                                    RearrangeHookKey key);
struct RearrangeHook {
  std::shared_ptr<void> state;
  RearrangeTaskMaker make = nullptr;
};

// What a storage rearrange step did.
struct RearrangeStepResult {
  uint64_t shrink = 0;       // bytes by which the managed size (head + chunk area) fell
  uint64_t moved_bytes = 0;  // bytes of chunks moved down
  uint32_t sweeps = 0;
};

struct RearrangeTrigger;
// The database's own collections: the root schema (with its cache of opened sub-schemas)
// and the schema-name list. They are collections, which live above this layer: the handle
// only keeps them for the schema (db_schema/db_schema.h), which the full open sets up.
struct DBOwnCollections;

class ORBDBWith : public std::enable_shared_from_this<ORBDBWith> {
 public:
  // The full open: create and load lay out or open the storage (below) and then the
  // database's own collections. They are defined with the schema (db_schema/db_open_full.cpp),
  // the layer that knows those collections.
  //
  // Lays out a new database in the file at `path`, which is empty or absent: the storage,
  // an empty root schema and an empty schema-name list, flushed once.
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> create(DBOptions options,
                                                                     std::string path);
  // The same on a storage unit of the caller's (empty).
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> create(
      DBOptions options, std::unique_ptr<StorageUnit> unit);
  // Opens the database stored at `path` (open_storage), then its root schema's item list
  // and its schema-name list; a box of the wrong type or a damaged record fails the load.
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> load(DBOptions options,
                                                                   std::string path);
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> load(
      DBOptions options, std::unique_ptr<StorageUnit> unit);

  // The storage alone, first undoing whatever an interrupted flush left: boxes and contexts
  // work, the schema does not (no own collections are opened, no rearrange task started).
  // For the storage's own tests and tools; everything else loads.
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> open_storage(DBOptions options,
                                                                           std::string path);
  static orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> open_storage(
      DBOptions options, std::unique_ptr<StorageUnit> unit);

  // (db_context/context_write.cpp)
  orblib::Future<DBContextWrite> new_write_ctx();
  // Takes the lock's write side, flushes the write cache and lets go.
  orblib::Future<DBResult<void>> sync_locked();
  // Flushes the write cache; the caller holds the write side. A failure is logged and marks
  // the database dirty; a success is announced on sync_event().
  orblib::Future<DBResult<void>> sync(DBLock::Write& w);
  // Moves a locked context's pending changes into the write cache; `release` gives up the
  // write locks of all its boxes (a commit), else only of removed ones.
  // `sync_follows`: the caller syncs at once, so the cache-limit sync is left to it.
  orblib::Future<DBResult<void>> apply_ctx(DBLock::Write& w, DBContextWriteState& ctx, bool release,
                                           bool sync_follows = false);

  // ---- the state's operations; the caller holds the lock (a reader may call get_box) ----
  // The shared box of an id, loaded from its record on first use. A record whose length is
  // above the capacity of its chunks is DBDataErr.
  DBResult<BoxRef> get_box(const DBState& st, BoxId id);
  // A new box of `len` bytes and type None: space, record, box map entry. A request that
  // cannot be met changes nothing; a failure after something changed marks the database
  // dirty.
  DBResult<BoxRef> create_box_record(DBState& st, uint64_t len);
  // Rewrites a box's record from its parts, stored length and stored type; the list box
  // has none.
  DBResult<void> write_box_record(DBState& st, const DBBoxState& box);
  // Changes a box's space in storage and its stored length, and rewrites its record.
  DBResult<void> resize_box_storage(DBState& st, DBBoxState& box, uint64_t new_len);
  DBResult<void> set_box_type(DBState& st, DBBoxState& box, uint16_t type);
  // Carries out a box's removal: out of the box map and the write cache, its record freed,
  // its chunks held until the next flush.
  DBResult<void> remove_box_now(DBState& st, const BoxRef& box);
  // Rebuilds the parts of every loaded box that holds one of the `moved` chunks, from its
  // first entry: their positions changed.
  DBResult<void> refresh_box_parts(DBState& st, std::span<const MovedChunk> moved);

  const DBSettings& settings() const { return settings_; }
  uint64_t page_size() const { return settings_.options.cache_p_size; }
  bool is_dirty() const { return dirty_.load(std::memory_order_acquire) != 0; }
  void set_dirty() { dirty_.store(1, std::memory_order_release); }
  const DBRootInfo& root() const { return root_; }
  // Null on a handle from open_storage. Set by the full open before the handle is shared and
  // never changed after, so it is read without a lock.
  const std::shared_ptr<DBOwnCollections>& own_collections() const { return own_; }
  const std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>>& sync_event() const {
    return sync_event_;
  }
  DBLock& lock() { return lock_; }
  // Taken alone, never with the database lock held.
  orblib::AsyncLock<ContextIds>& ctx_ids() { return ctx_ids_; }

  // ---- maintenance (db_maintenance.cpp) ----
  // Notes a commit or an abort for the idle clean, and starts its task when none runs.
  void note_write_activity();
  IdleCleanState idle_state() { return idle_.get_clone(); }
  // Registers a collection's rearrange hook, replacing the one under the same key, and wakes
  // the rearrange task. A database without a rearrange task keeps it unrun.
  void insert_rearrange_hook(RearrangeHookKey key, RearrangeHook hook);
  // One storage rearrange step under the write side of the lock: a flush, then sweeps
  // (cut the free tail, merge free chunks, move chunks down), each followed by a flush,
  // while chunks stay held and either fewer than two sweeps ran or the byte budget (200 MiB
  // unless given) lasts and the time limit (1 s from the first flush unless given) has not
  // passed. A failure marks the database dirty.
  orblib::Future<DBResult<RearrangeStepResult>> rearrange_step(
      std::optional<uint64_t> byte_budget = {},
      std::optional<std::chrono::milliseconds> time_limit = {});

  ORBDBWith(DBSettings settings, DBStorageSingle storage, SafeMetaDup meta, DBRootInfo root,
            BoxParts list_parts);
  // Closes the rearrange notifier: the rearrange task ends.
  ~ORBDBWith();

 private:
  // Create's storage half (steps before the own collections): head, root box, box-record
  // list, the two empty boxes of the schema and the name list, the meta block. Nothing is
  // flushed yet.
  static DBResult<std::shared_ptr<ORBDBWith>> create_storage(const DBOptions& options,
                                                             std::unique_ptr<StorageUnit> unit);

  static orblib::Future<void> idle_clean(std::weak_ptr<ORBDBWith> db, uint64_t interval_ms);
  // The clean of one idle turn: unless a write context is open, a flush and the release of
  // the emptied page stores' memory.
  orblib::Future<DBResult<void>> idle_clean_turn();
  // With `rearrange_factor` set: the sync event's trigger and the rearrange task.
  void start_rearrange();
  static orblib::Future<void> rearrange_task(std::weak_ptr<ORBDBWith> db,
                                             orblib::CycleListener listener);
  // One wake-up: the hooks, then steps while enough of the file is reclaimable. False when
  // the database is gone.
  static orblib::Future<bool> rearrange_wake(std::weak_ptr<ORBDBWith> db);
  // Takes the hooks and runs them one after the other; false when the database is gone.
  static orblib::Future<bool> run_rearrange_hooks(std::weak_ptr<ORBDBWith> db);
  // A flush of the rearrange step: its announcement does not wake the rearrange task.
  orblib::Future<DBResult<void>> sync_for_rearrange(DBLock::Write& w);
  // After a flush, under its lock: whether the rearrange task has work when the flush's
  // announcement arrives.
  void note_synced(const DBState& st);

  DBSettings settings_;
  DBLock lock_;
  orblib::AsyncLock<ContextIds> ctx_ids_;
  DBRootInfo root_;
  std::shared_ptr<DBOwnCollections> own_;
  orblib::TinyLockRaw<IdleCleanState> idle_;
  std::atomic<uint8_t> dirty_{0};
  std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> sync_event_;
  orblib::TinyLockRaw<std::map<RearrangeHookKey, RearrangeHook>> rearrange_hooks_;
  std::shared_ptr<RearrangeTrigger> rearrange_;  // null without a rearrange task
  orblib::TaskEventRegistration<orblib::TaskSignal> rearrange_reg_;
};

using DBRef = std::shared_ptr<ORBDBWith>;

}  // namespace orbdb
