// The app data the home view needs, loaded once per process: the preferences database, both
// modules' stored records in one write context, and the module objects, stored in the
// module registry. Loads run one after the other; a later one finds the stored state.
//
//   AppDataSources src;                        // the process's database, the program's hooks
//   auto load = load_app_data(src);
//   auto state = co_await load;                // Result<shared_ptr<data::AppState>>
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "orbgui/app_utils/prefs_db.h"
#include "orblib/common/error.h"
#include "orblib/task/future.h"
#include "tarnoli/data/app_data.h"
#include "tarnoli/modules/system_apps/catalog/state.h"

namespace tarnoli::gui::home {

// Makes the system-apps module over its loaded state and starts it (the catalogue's
// lifecycle owns both); an error leaves the module out of the load.
using SystemAppsModuleFactory =
    std::function<orblib::Result<std::shared_ptr<data::AppModule>>(system_apps::SystemAppsState)>;

struct AppDataSources {
  // The database file; none: the preferences database's own path.
  std::optional<std::filesystem::path> db_path;
  // The clock of the open's retries while another process holds the file; none: real time.
  orbgui::PrefsDBClock* clock = nullptr;
  // None: no catalogue module; the load goes on without it (logged).
  SystemAppsModuleFactory system_apps_module;
};

// The program's loads use this factory: by default the catalogue's `ModSystemApps`, with
// `system_apps::start` spawned (tools and tests put their own in).
void set_system_apps_module_factory(SystemAppsModuleFactory factory);
AppDataSources default_app_data_sources();

// Under the load lock: the stored state, or the database opened (once per process), the
// app schema with both modules' lists opened, their rows read, the modules generated (a
// module that fails is logged and left out) and the state stored and announced.
orblib::Future<orblib::Result<std::shared_ptr<data::AppState>>> load_app_data(AppDataSources src);

// Tests: forgets the stored state and closes the process's database.
void reset_app_data_for_tests();

}  // namespace tarnoli::gui::home
