/*
 * Starts the module, restarts it and stores changes to the extra folders. Both kinds of start run
 * the same steps in order: folder access, the monitor, then a scan whose failure is logged and not
 * returned. A change of folders updates the registry and the database under the `cfgs` lock, frees
 * the lock, and then restarts in a detached task that reads the new list. A failed store is
 * returned to the caller and starts nothing.
 */
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"

#include <utility>

#include "orbdb/db_context/context_write.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/lifecycle/monitor.h"

namespace tarnoli::system_apps {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";

// Writes the value the registry holds at this moment, so set_cfg has to come first. The caller
// keeps the `cfgs` lock for the whole call. An error on the way returns before the commit.
orblib::Future<orblib::Result<void>> write_extra_dirs(orbdb::DBRef db, SystemAppsCfgs& cfgs) {
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto sf = cfgs.registry->set<ExtraDirList>(cfgs.list, v);
    auto set = co_await sf;
    ORB_CO_TRY(std::move(set));
    auto af = v.apply();
    auto applied = co_await af;
    ORB_CO_TRY(std::move(applied));
    auto yf = v.apply_and_sync();
    auto synced = co_await yf;
    ORB_CO_TRY(std::move(synced));
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return orblib::Result<void>{};
}

// The start's three steps; a restart's scan failure has its own text.
orblib::Future<void> start_steps(SystemAppsState state, bool restart) {
  {
    auto xf = extra_dirs_from_config(state);
    const std::vector<ExtraDirCfg> dirs = co_await xf;
    // Resolving a token needs no thread of its own here; an empty list resolves nothing.
    start_scoped_access_on_main(dirs);
  }
  // Watching begins before the scan, so a change made between the two does not go unnoticed.
  auto mf = start_monitor(state);
  co_await mf;
  auto sf = lifecycle_scan(state);
  auto scanned = co_await sf;
  if (scanned) co_return;
  if (restart) {
    ORB_WARN("system_apps: rescan failed: {}", scanned.error().message());
  } else {
    ORB_WARN("system_apps: initial scan failed: {}", scanned.error().message());
  }
}

}  // namespace

orblib::Future<orblib::Result<void>> store_extra_dirs(SystemAppsState state, SystemAppsCfgs& cfgs,
                                                      std::vector<ExtraDirCfg> dirs) {
  // Kept so that a failed write can put the registry back in step with the database.
  const std::shared_ptr<const ExtraDirList> previous = cfgs.registry->find_cfg<ExtraDirList>();
  cfgs.registry->set_cfg(ExtraDirList{std::move(dirs)});
  // `v` is freed at the end of this statement and is not held over the awaits below.
  const orbdb::DBRef db = state.v->lock()->db;
  auto wf = write_extra_dirs(db, cfgs);
  auto written = co_await wf;
  if (!written) {
    // Null means no list was set before, so the value is cleared instead of replaced by an empty
    // list.
    if (previous) {
      cfgs.registry->set_cfg(*previous);
    } else {
      cfgs.registry->clear_cfg<ExtraDirList>();
    }
    co_return std::unexpected(std::move(written).error());
  }
  co_return orblib::Result<void>{};
}

orblib::Future<orblib::Result<void>> update_extra_dirs(SystemAppsState state,
                                                       std::vector<ExtraDirCfg> dirs) {
  {
    // The block ends the lock before the restart is spawned, since its first step reads this same
    // configuration.
    auto lf = state.cfgs->lock();
    auto cfgs = co_await lf;
    auto sf = store_extra_dirs(state, *cfgs, std::move(dirs));
    auto stored = co_await sf;
    ORB_CO_TRY(std::move(stored));
  }
  spawn_restart(std::move(state));
  co_return orblib::Result<void>{};
}

void spawn_restart(SystemAppsState state) {
  auto m = monitor_of(state);
  // Raised before the task is spawned, so a restart counts from the moment it is requested. Two
  // quick calls show 2, and the count falls as each one ends.
  ++m->stats.restarts;
  // The lambda captures nothing: parameters are moved into the coroutine's frame, while captures
  // would be gone with the temporary lambda.
  orblib::task::spawn(
      [](SystemAppsState st, std::shared_ptr<MonitorState> mon) -> orblib::Future<void> {
        auto rf = restart_and_rescan(std::move(st));
        co_await rf;
        --mon->stats.restarts;
      }(std::move(state), std::move(m)))
      .detach();
}

orblib::Future<void> start(SystemAppsState state, std::shared_ptr<ScanDriverEnv> env,
                           std::shared_ptr<ScanCounters> counters) {
  // Set before the steps run, because they take no driver themselves; a restart passes none
  // either.
  set_monitor_driver(state, std::move(env), std::move(counters));
  auto f = start_steps(std::move(state), false);
  co_await f;
}

orblib::Future<void> restart_and_rescan(SystemAppsState state) {
  auto f = start_steps(std::move(state), true);
  co_await f;
}

}  // namespace tarnoli::system_apps
