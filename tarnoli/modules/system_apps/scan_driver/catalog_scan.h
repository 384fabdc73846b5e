// The scan driver over the catalogue's state: the icon store of its icon cache and rows, and
// `scan_and_update_icons`, the one operation that refreshes the catalogue. Runs go through
// one process-wide gate, whose lock icon invalidation takes too.
//
//   auto f = system_apps::scan_and_update_icons(state, env);   // serialised with others
//   auto r = co_await f;
#pragma once

#include <memory>

#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "tarnoli/modules/system_apps/catalog/icon_cache.h"
#include "tarnoli/modules/system_apps/catalog/state.h"
#include "tarnoli/modules/system_apps/scan_driver/scan_driver.h"

namespace tarnoli::system_apps {

// The icon rows in the app database and the working copy in memory.
class CatalogIconStore : public IconStore {
 public:
  CatalogIconStore(IconStorage storage, std::shared_ptr<IconCache> cache)
      : storage_(std::move(storage)), cache_(std::move(cache)) {}
  orblib::Future<orblib::Result<View>> view() override;
  orblib::Future<orblib::Result<std::vector<uint64_t>>> write(
      std::vector<std::pair<std::string, uint64_t>> stale,
      std::vector<ExtractedIcon> icons) override;
  void apply(const std::vector<std::pair<std::string, uint64_t>>& stale,
             const std::vector<ExtractedIcon>& icons, uint64_t epoch) override;

 private:
  IconStorage storage_;
  std::shared_ptr<IconCache> cache_;
};

// The gate every run of this process goes through.
ScanGate& scan_gate();

// The environment of scans given none: the one the launcher installed (its icon-size
// setting and theme), else a new one from this process: the XDG roots of its environment, its
// app and icon-theme environments, the linked native module.
std::shared_ptr<ScanDriverEnv> process_scan_env();
void set_process_scan_env(std::shared_ptr<ScanDriverEnv> env);

// Scans `env`'s default roots and the state's extra folders (as configured when the run
// starts), publishes, updates the icons and hands the lists to `state`, then emits its change
// event; serialised by scan_gate(). Errors come from the icon rows only. A null `env` is
// process_scan_env(); null `counters` count nowhere.
orblib::Future<orblib::Result<void>> scan_and_update_icons(
    SystemAppsState state, std::shared_ptr<ScanDriverEnv> env = nullptr,
    std::shared_ptr<ScanCounters> counters = nullptr);

namespace icon_cache {

// After the icon size changed: removes every stored icon row (by index, in the order read,
// in one transaction) and clears the working copy, both under scan_gate()'s lock so no run
// plans from rows being removed; then rescans, which extracts every icon again. A failure of
// the removal is logged at Warn and the clear and the rescan still happen (the rescan then
// loads the old rows and extracts only what changed).
orblib::Future<void> invalidate(IconStorage storage, std::shared_ptr<IconCache> cache,
                                SystemAppsState state, std::shared_ptr<ScanDriverEnv> env = nullptr,
                                std::shared_ptr<ScanCounters> counters = nullptr);

}  // namespace icon_cache

}  // namespace tarnoli::system_apps
