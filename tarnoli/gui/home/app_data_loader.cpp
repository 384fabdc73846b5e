/*
 * Builds the application state that the windows share: it opens the preference database, reads the
 * task and application lists in one write context, makes the two modules and publishes the result.
 * Loads run one at a time, and one that finds a published state returns it. An error in the
 * database, the lists or the icon cache ends the load, while a module that cannot be made is
 * logged and left out. The open database outlives a failed load, so the next attempt reuses it.
 */
#include "tarnoli/gui/home/app_data_loader.h"

#include <mutex>
#include <utility>

#include "orbdb/db_schema/db_schema.h"
#include "orbgui/app_utils/prefs_db.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/task.h"
#include "tarnoli/gui/home/home_view.h"
#include "tarnoli/modules/system_apps/catalog/records.h"
#include "tarnoli/modules/system_apps/lifecycle/lifecycle.h"
#include "tarnoli/modules/system_apps/lifecycle/module.h"
#include "tarnoli/modules/task_runner/launch_env.h"
#include "tarnoli/modules/task_runner/task_state.h"
#include "tarnoli/modules/task_runner/task_store.h"

namespace tarnoli::gui::home {

namespace {

constexpr std::string_view kLogTarget = "tarnoli::data::app_data";

using orblib::Future;
using orblib::Result;

// Held for a whole load, so that two windows opening at once load once.
orblib::AsyncLock<int>& app_data_load_lock() {
  // Allocated once and never freed, so no destructor runs at exit while a task might still hold
  // the lock.
  static auto* lock = new orblib::AsyncLock<int>();
  return *lock;
}

// The database stays open for the life of the process once a load opened it.
std::optional<orbgui::PrefsDB>& app_data_db_slot() {
  static auto* slot = new std::optional<orbgui::PrefsDB>();
  return *slot;
}

// Guards the factory slot alone; loads are kept apart by the async lock.
std::mutex& app_data_factory_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
// The catalogue's module, started once its state is made (the start runs as a task of its
// own: monitor, then the initial scan).
Result<std::shared_ptr<data::AppModule>> app_data_catalogue_module(
    system_apps::SystemAppsState st) {
  // Must come before the return, which moves st away. Detached, so the load does not wait for the
  // scan.
  orblib::task::spawn(system_apps::start(st)).detach();
  return std::make_shared<system_apps::ModSystemApps>(std::move(st));
}

SystemAppsModuleFactory& app_data_factory() {
  static auto* f = new SystemAppsModuleFactory(app_data_catalogue_module);
  return *f;
}

void app_data_generation_failed(data::ModuleKind kind, const orblib::Error& e) {
  ORB_WARN("Failed to generate module {}: {}", data::module_kind_name(kind), e);
}

struct LoadedLists {
  std::shared_ptr<task_runner::TaskListManager> tasks;
  system_apps::SystemAppsLists apps;
  std::shared_ptr<orbdb::PottedTys> registry;
};

// Both modules' lists and the catalogue's stored rows, in one write context.
Future<Result<LoadedLists>> app_data_open_lists(orbdb::DBRef db) {
  auto registry = orbdb::PottedTys::create();
  // The types have to be known before registry->load below reads the stored rows.
  ORB_CO_TRY(system_apps::register_system_apps_types(*registry));
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  std::shared_ptr<task_runner::TaskListManager> tasks;
  // Optional because the lists only come into being inside the block below.
  std::optional<system_apps::SystemAppsLists> apps;
  {
    // The lock and the view end with this block, before the commit.
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    // The task runner first, then the catalogue.
    orbdb::DBSchema schema = ORB_CO_TRY(orbdb::DBSchema::root(*db));
    const orbdb::DBPath task_path = task_runner::task_runner_schema_path();
    // Goes down from the root one segment at a time; after the loop `schema` is the task runner's
    // own.
    for (const auto& seg : task_path.segs()) {
      auto sf = schema.open_schema(v, seg);
      auto sub = co_await sf;
      schema = ORB_CO_TRY(std::move(sub));
    }
    auto tf = task_runner::TaskListManager::open(v, schema);
    auto topened = co_await tf;
    tasks = ORB_CO_TRY(std::move(topened));
    auto af = system_apps::SystemAppsLists::open(v);
    auto aopened = co_await af;
    apps = ORB_CO_TRY(std::move(aopened));
    auto rf = registry->load(apps->cfgs, v);
    auto loaded = co_await rf;
    ORB_CO_TRY(std::move(loaded));
    // Applied and synced only when the context has gathered something; the commit follows in
    // either case.
    if (!ctx.state().boxes.is_empty()) {
      auto pf = v.apply();
      auto applied = co_await pf;
      ORB_CO_TRY(std::move(applied));
      auto sf = v.apply_and_sync();
      auto synced = co_await sf;
      ORB_CO_TRY(std::move(synced));
    }
  }
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return LoadedLists{std::move(tasks), std::move(*apps), std::move(registry)};
}

}  // namespace

void set_system_apps_module_factory(SystemAppsModuleFactory factory) {
  // Sources made earlier keep the factory they copied, so a replacement must be set before
  // default_app_data_sources() is called.
  std::lock_guard g(app_data_factory_mutex());
  app_data_factory() = std::move(factory);
}

void reset_app_data_for_tests() {
  data::reset_module_registry_for_tests();
  // Without this the next load would go on with the open database and ignore its own db_path.
  app_data_db_slot().reset();
}

AppDataSources default_app_data_sources() {
  AppDataSources s;
  std::lock_guard g(app_data_factory_mutex());
  // Copied under the mutex, so the load can call it later without holding the mutex.
  s.system_apps_module = app_data_factory();
  return s;
}

Future<Result<std::shared_ptr<data::AppState>>> load_app_data(AppDataSources src) {
  auto lf = app_data_load_lock().lock();
  // Held until the coroutine ends, on error returns too.
  auto held = co_await lf;
  // Checked only once the lock is held: a second window that waited for the first load finds its
  // state here.
  if (auto stored = data::current_app_state()) co_return stored;

  // The path and the clock in `src` count only for the load that opens the database.
  if (!app_data_db_slot()) {
    std::filesystem::path path;
    if (src.db_path) {
      path = *src.db_path;
    } else {
      path = ORB_CO_TRY(orbgui::prefs_db_path());
    }
    auto of = src.clock ? orbgui::PrefsDB::open_with(path, orbgui::prefs_db_options(), *src.clock)
                        : orbgui::PrefsDB::open(path);
    auto opened = co_await of;
    // A failed open returns before the assignment, so the slot stays empty and the next load tries
    // again.
    app_data_db_slot() = ORB_CO_TRY(std::move(opened));
  }
  orbdb::DBRef db = app_data_db_slot()->db();

  auto lf2 = app_data_open_lists(db);
  auto lists_r = co_await lf2;
  LoadedLists lists = ORB_CO_TRY(std::move(lists_r));

  data::ModuleMap modules;
  {
    auto tf =
        task_runner::TaskRunnerState::create(lists.tasks, task_runner::LaunchEnv::from_process());
    auto created = co_await tf;
    if (created) {
      modules.emplace(data::ModuleKind::TaskRunner, std::make_shared<ModTaskRunner>(*created));
    } else {
      app_data_generation_failed(data::ModuleKind::TaskRunner, created.error());
    }
  }
  {
    system_apps::SystemAppsState st =
        system_apps::SystemAppsState::create(db, lists.apps, lists.registry);
    // The cache is filled before the factory runs, since the default factory starts the
    // catalogue's scan at once.
    auto icf = system_apps::icon_cache::load_from_db(st.icon_storage(), st.icon_cache());
    auto icons = co_await icf;
    ORB_CO_TRY(std::move(icons));
    // An empty factory becomes an error value, so it takes the same path as a factory that failed.
    Result<std::shared_ptr<data::AppModule>> m =
        src.system_apps_module ? src.system_apps_module(st)
                               : Result<std::shared_ptr<data::AppModule>>(std::unexpected(
                                     orblib::Error("the catalogue module is not available")));
    // A factory may also succeed with a null pointer, which must not enter the map.
    if (m && *m) {
      modules.emplace(data::ModuleKind::SystemApps, std::move(*m));
    } else {
      app_data_generation_failed(data::ModuleKind::SystemApps,
                                 m ? orblib::Error("no module") : m.error());
    }
  }
  auto state = data::AppState::create(std::move(modules));
  // Published last, when the map is complete. Later loads return this state, so a module left out
  // now is not tried again by them.
  data::set_app_state(state);
  co_return state;
}

}  // namespace tarnoli::gui::home
