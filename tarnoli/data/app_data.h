// The process-wide module registry: the app state the home view loads once (the loaded
// modules by kind), announced to listeners when it arrives, and the lookups every part of
// the shell makes through it.
//
//   if (auto apps = find_system_apps_state()) schedule_trim(*apps);
//   set_app_state(AppState::create(std::move(modules)));   // once, by the loader
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orblib/common/error.h"
#include "orblib/event/task_event.h"
#include "orblib/sync/async_rw_lock.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace tarnoli::task_runner {
struct TaskRunnerState;
}
namespace tarnoli::system_apps {
struct SystemAppsState;
}

namespace tarnoli::data {

enum class ModuleKind : uint8_t { TaskRunner = 0, SystemApps = 1 };
std::string_view module_kind_name(ModuleKind kind);  // "TaskRunner", "SystemApps"

// The operations every module object answers, in the registry's order. The defaults are
// the answers of a module that has none of them.
class AppModule {
 public:
  virtual ~AppModule() = default;
  virtual std::string debug() const = 0;
  // Asked right after the module is generated.
  virtual std::optional<std::function<void()>> on_generated() const { return std::nullopt; }
  virtual std::shared_ptr<task_runner::TaskRunnerState> task_runner_state() const {
    return nullptr;
  }
  // Asked when the application exits.
  virtual std::optional<std::function<void()>> on_exit() const { return std::nullopt; }
  virtual std::shared_ptr<system_apps::SystemAppsState> system_apps_state() const {
    return nullptr;
  }
  // Modules without both take no part in configuration export and import. An export keeps
  // its keys in the order written.
  virtual std::optional<orblib::Future<orblib::Result<nlohmann::ordered_json>>> export_cfg() const {
    return std::nullopt;
  }
  virtual std::optional<orblib::Future<orblib::Result<void>>> import_cfg(nlohmann::json) const {
    return std::nullopt;
  }
};

using ModuleMap = std::map<ModuleKind, std::shared_ptr<AppModule>>;

// The loaded modules. The map behind the async lock is what the loader and the import
// work on; the snapshot is the same map, fixed when the state is made (the map never
// changes after the load), for threads that must not wait on an async lock.
struct AppState {
  orblib::AsyncRwLock<ModuleMap> modules;
  std::shared_ptr<const ModuleMap> snapshot;

  static std::shared_ptr<AppState> create(ModuleMap map);
};

// The announcement of a newly stored app state.
struct AppStateLoaded {
  std::shared_ptr<AppState> state;
};
using AppStateEvents = orblib::TaskEvent<AppStateLoaded>;

struct ModuleRegistry {
  orblib::TinyLockRaw<std::shared_ptr<AppState>> app_state;
  std::shared_ptr<AppStateEvents> events;
};

// Created on first use, never destroyed.
ModuleRegistry& module_registry();

// Stores the state and announces it; a second state replaces nothing and is refused.
bool set_app_state(std::shared_ptr<AppState> state);
std::shared_ptr<AppState> current_app_state();

// The first module, in kind order, that answers a system-apps state. Never waits: it reads
// the snapshot under the registry's lock, so runtime workers and the main thread may call it.
std::shared_ptr<system_apps::SystemAppsState> find_system_apps_state();
// The same for the task runner's state.
std::shared_ptr<task_runner::TaskRunnerState> find_task_runner_state();

// Tests: forgets the stored state.
void reset_module_registry_for_tests();

}  // namespace tarnoli::data
