#include "tarnoli/data/app_data.h"

namespace tarnoli::data {

std::string_view module_kind_name(ModuleKind kind) {
  return kind == ModuleKind::TaskRunner ? "TaskRunner" : "SystemApps";
}

std::shared_ptr<AppState> AppState::create(ModuleMap map) {
  auto state = std::make_shared<AppState>();
  state->snapshot = std::make_shared<const ModuleMap>(map);
  state->modules.get_mut_unlocked() = std::move(map);
  return state;
}

ModuleRegistry& module_registry() {
  static ModuleRegistry* registry = [] {
    auto* r = new ModuleRegistry();
    r->events = AppStateEvents::create();
    return r;
  }();
  return *registry;
}

bool set_app_state(std::shared_ptr<AppState> state) {
  ModuleRegistry& r = module_registry();
  {
    auto slot = r.app_state.lock();
    if (*slot) return false;
    *slot = state;
  }
  r.events->send(AppStateLoaded{std::move(state)});
  return true;
}

std::shared_ptr<AppState> current_app_state() {
  return *module_registry().app_state.lock();
}

namespace {
std::shared_ptr<const ModuleMap> snapshot() {
  auto state = current_app_state();
  return state ? state->snapshot : nullptr;
}
}  // namespace

std::shared_ptr<system_apps::SystemAppsState> find_system_apps_state() {
  auto map = snapshot();
  if (!map) return nullptr;
  for (const auto& [kind, module] : *map) {
    if (auto s = module->system_apps_state()) return s;
  }
  return nullptr;
}

std::shared_ptr<task_runner::TaskRunnerState> find_task_runner_state() {
  auto map = snapshot();
  if (!map) return nullptr;
  for (const auto& [kind, module] : *map) {
    if (auto s = module->task_runner_state()) return s;
  }
  return nullptr;
}

void reset_module_registry_for_tests() {
  module_registry().app_state.lock()->reset();
}

}  // namespace tarnoli::data
