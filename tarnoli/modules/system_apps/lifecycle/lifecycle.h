// The module's lifecycle: the store of a new extra-folder list, the start (scoped access,
// monitor, initial scan), the restart after the list changed. No stop: the monitor runs until
// the process ends. Every operation is a task of its own; its starter never awaits it.
//
//   orblib::task::spawn(system_apps::start(state)).detach();          // once per process
//   ORB_CO_TRY(co_await system_apps::update_extra_dirs(state, dirs));  // settings page
#pragma once

#include <memory>
#include <vector>

#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

namespace tarnoli::system_apps {

// Stores `dirs` as the registry's list in one write transaction of the app database, then
// spawns a restart. On any error of the write the registry gets its previous value back
// (export and the settings page keep agreeing with the file) and no restart is spawned.
orblib::Future<orblib::Result<void>> update_extra_dirs(SystemAppsState state,
                                                       std::vector<ExtraDirCfg> dirs);

// The same under `cfgs`, already held by the caller; the restart is the caller's.
orblib::Future<orblib::Result<void>> store_extra_dirs(SystemAppsState state, SystemAppsCfgs& cfgs,
                                                      std::vector<ExtraDirCfg> dirs);

// Scoped access for the list's tokens (nothing to start here, so no main-thread call), the
// monitor, then the initial scan ("system_apps: initial scan failed: {}"). `env` and
// `counters` are what every later scan of the lifecycle uses too (null: the process's).
orblib::Future<void> start(SystemAppsState state, std::shared_ptr<ScanDriverEnv> env = nullptr,
                           std::shared_ptr<ScanCounters> counters = nullptr);

// The start's steps on the new list: the watch follows it ("system_apps: rescan failed: {}").
orblib::Future<void> restart_and_rescan(SystemAppsState state);
// Spawns restart_and_rescan, counted in the monitor's stats until it ends.
void spawn_restart(SystemAppsState state);

}  // namespace tarnoli::system_apps
