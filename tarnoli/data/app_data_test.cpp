// The module registry: one app state per process, announced, and the state lookups that
// must answer on runtime workers while a writer holds the module map.
#include "tarnoli/data/app_data.h"

#include <gtest/gtest.h>

#include "orblib/task/block_on.h"
#include "orblib/task/task.h"

namespace tarnoli::data {
namespace {

// A state the lookups hand on without looking inside (the type is the module's own).
std::shared_ptr<system_apps::SystemAppsState> opaque_apps_state() {
  auto owner = std::make_shared<int>(7);
  return {owner, reinterpret_cast<system_apps::SystemAppsState*>(owner.get())};
}

struct FakeModule : AppModule {
  std::shared_ptr<system_apps::SystemAppsState> apps;
  std::string name;
  FakeModule(std::string n, std::shared_ptr<system_apps::SystemAppsState> a)
      : apps(std::move(a)), name(std::move(n)) {}
  std::string debug() const override { return name; }
  std::shared_ptr<system_apps::SystemAppsState> system_apps_state() const override { return apps; }
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { reset_module_registry_for_tests(); }
  void TearDown() override { reset_module_registry_for_tests(); }
};

TEST_F(Registry, LookupsAnswerFromTheSnapshotWhileAWriterHoldsTheMap) {
  EXPECT_EQ(find_system_apps_state(), nullptr) << "nothing loaded yet";
  const auto apps = opaque_apps_state();
  ModuleMap map;
  map[ModuleKind::TaskRunner] = std::make_shared<FakeModule>("tasks", nullptr);
  map[ModuleKind::SystemApps] = std::make_shared<FakeModule>("apps", apps);
  auto state = AppState::create(std::move(map));

  std::vector<std::string> announced;
  auto token = orblib::make_listener_token();
  module_registry().events->lock_listeners()->listeners.insert(
      token, orblib::task_event_listener<AppStateLoaded>([&](const AppStateLoaded& e) {
        announced.push_back(e.state->snapshot->at(ModuleKind::SystemApps)->debug());
      }));
  ASSERT_TRUE(set_app_state(state));
  EXPECT_FALSE(set_app_state(AppState::create({}))) << "the first state stays";
  EXPECT_EQ(announced, std::vector<std::string>{"apps"});
  module_registry().events->lock_listeners()->listeners.remove(token);

  // A writer (an import, say) holds the map; a worker's lookup must not wait for it.
  auto write = state->modules.write();
  auto guard = orblib::block_on_leaf(write);
  using Found = std::shared_ptr<system_apps::SystemAppsState>;
  auto lookup = []() -> orblib::Future<Found> { co_return find_system_apps_state(); };
  auto await_task = [](orblib::Task<Found> t) -> orblib::Future<Found> {
    auto r = co_await t;
    co_return r;
  };
  auto found = orblib::block_on(await_task(orblib::task::spawn(lookup())));
  EXPECT_EQ(found, apps);
  EXPECT_EQ(find_task_runner_state(), nullptr);
}

}  // namespace
}  // namespace tarnoli::data
