// The system-apps module's object in the launcher's module registry, and its share of the
// configuration file: the value under "modules" → "SystemApps".
//
//   {"extra_dirs": [{"path": "/opt/apps", "recursive": true, "show_latest": false,
//                    "bookmark": "<Base64, or \"\" for none>"}]}
//
// Export writes {} when the registry never held a list. Import reads each element as an
// object ("bookmark" optional) or an array of 3 or 4 values in that order, keeps the folders
// whose token resolves here, adds those whose path (component by component) is not yet in
// the list (the first of two equal paths wins), stores the list and restarts the module. The
// configuration file's reader parses the file with json_record::parse's every-object
// duplicate check first, so a key repeated inside an element is refused there.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/catalog/state.h"

namespace tarnoli::system_apps {

// The module's configuration value.
orblib::Future<orblib::Result<nlohmann::ordered_json>> export_cfg(SystemAppsState state);
// Adds the value's folders to the list; a malformed value or a bad path fails with its text
// and changes nothing; a failed store leaves the registry as it was and spawns no restart.
orblib::Future<orblib::Result<void>> import_cfg(SystemAppsState state, nlohmann::json value);

// The value's folders, in order, or the first error.
orblib::Result<std::vector<ExtraDirCfg>> parse_extra_dirs_cfg(const nlohmann::json& value);
// `current`, then each of `imported` whose path it does not hold yet; linear in both.
std::vector<ExtraDirCfg> merge_extra_dirs(std::vector<ExtraDirCfg> current,
                                          std::vector<ExtraDirCfg> imported);

class ModSystemApps final : public data::AppModule {
 public:
  explicit ModSystemApps(SystemAppsState st) : st(std::move(st)) {}
  std::string debug() const override;
  std::shared_ptr<SystemAppsState> system_apps_state() const override;
  std::optional<orblib::Future<orblib::Result<nlohmann::ordered_json>>> export_cfg() const override;
  std::optional<orblib::Future<orblib::Result<void>>> import_cfg(
      nlohmann::json value) const override;

  SystemAppsState st;
};

}  // namespace tarnoli::system_apps
