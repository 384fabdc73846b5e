// The system-apps module's state: one shared inner record behind a tiny lock (`v`) and the
// app's stored-value registry behind an async lock (`cfgs`). The launcher's app-data load
// opens the module's two lists in its write context, reads the registry's rows back and the
// icon rows into the cache, then creates the state; every copy shares both halves.
//
//   auto lists = ORB_CO_TRY(co_await SystemAppsLists::open(view));   // in the load's context
//   ORB_CO_TRY(register_system_apps_types(*registry));
//   ORB_CO_TRY(co_await registry->load(lists.cfgs, view));
//   SystemAppsState state = SystemAppsState::create(db, lists, registry);
//   ORB_CO_TRY(co_await icon_cache::load_from_db(state.icon_storage(), state.icon_cache()));
//
// Lock order: `v`, then the icon cache's lock. `cfgs` is held across a store of the list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_app_utils/potted_tys.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/common/error.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/async_lock.h"
#include "orblib/sync/cancel_flag.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/app_scanner/app_scanner.h"
#include "tarnoli/modules/system_apps/catalog/icon_cache.h"
#include "tarnoli/modules/system_apps/scan_records/scanned_app.h"

namespace orbdb {
class DBContextWriteView;
}

namespace tarnoli::system_apps {

inline constexpr std::string_view kIconCacheListName = "SystemApps.icon_cache";
inline constexpr std::string_view kCfgsListName = "SystemApps.cfgs";
inline constexpr std::string_view kAppSchemaName = "app-tarnoli";
inline constexpr std::string_view kModuleSchemaName = "SystemApps";

// "app-tarnoli" / "SystemApps" from the root.
orbdb::DBPath system_apps_schema_path();

// The module's lists: the icon rows, and the registry's typed rows.
struct SystemAppsLists {
  orbdb::BytesListCore icon_cache;
  orbdb::BytesListCore cfgs;

  // Both lists under the module's schema, made when missing, in the caller's context; new
  // ones exist for others once that context is committed.
  static orblib::Future<orblib::Result<SystemAppsLists>> open(orbdb::DBContextWriteView& ctx);
};

// The file-system monitor's state, defined with the monitor (lifecycle/monitor.h) and made
// by its first use.
struct MonitorState;

struct SystemAppsInner {
  orbdb::DBRef db;
  std::map<std::string, ScannedApp> apps_by_bundle_id;
  std::shared_ptr<const std::vector<ScannedApp>> app_list;
  std::shared_ptr<MonitorState> monitor;
  std::shared_ptr<const IconStorage> icon_storage;
  std::shared_ptr<IconCache> icon_cache;
  // Sent after every completed scan.
  std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> changed;
  // The owner half of the delayed rescan's flag, while one waits.
  std::optional<orblib::CancelFlag> pending_rescan;
};

// What `cfgs` guards: the registry, and the list its rows are stored in.
struct SystemAppsCfgs {
  std::shared_ptr<orbdb::PottedTys> registry;
  orbdb::BytesListCore list;
};

struct SystemAppsState {
  std::shared_ptr<orblib::TinyLockRaw<SystemAppsInner>> v;
  std::shared_ptr<orblib::AsyncLock<SystemAppsCfgs>> cfgs;

  // Empty apps, a new cache, no monitor yet, no pending rescan.
  static SystemAppsState create(orbdb::DBRef db, const SystemAppsLists& lists,
                                std::shared_ptr<orbdb::PottedTys> registry);

  // Handles copied out under `v`.
  IconStorage icon_storage() const;
  std::shared_ptr<IconCache> icon_cache() const;
  std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> changed() const;
};

// The module's part of the app-data load in a write context of its own (for tools and
// tests; the launcher runs the same steps in its load's context): the lists, a registry with
// both types and its rows read back, the state, and its icon rows in the cache.
orblib::Future<orblib::Result<SystemAppsState>> open_system_apps(orbdb::DBRef db);

// The current icon map: `v`, then the cache's lock, each just for the copy.
SharedIconMap icon_map_snapshot(const SystemAppsState& state);
// Moves the generation under `v`, which cancels a pending trim. Returns the new value.
uint64_t icon_cache_bump_generation(const SystemAppsState& state);
// The launcher hides: moves the generation and starts the trim with it, in one step under
// `v`.
void icon_cache_hide(const SystemAppsState& state);
// The launcher shows: moves the generation and starts a reload when the cache is empty.
void icon_cache_show(const SystemAppsState& state);

}  // namespace tarnoli::system_apps
