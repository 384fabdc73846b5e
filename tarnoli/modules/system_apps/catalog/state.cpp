/*
 * Builds the module's shared state from the app database and hands out its parts. Opening runs in
 * a fixed order: the lists and the registry's rows are read in one write context, that context is
 * committed, the state is assembled, and the icon rows are loaded into its cache. The accessors
 * take the lock `v` just long enough to copy a handle out. Hiding and showing the launcher work
 * through a generation counter kept outside the state: a hide tags its delayed trim with a new
 * number, and a later show moves the number on, so the trim finds itself out of date.
 */
#include "tarnoli/modules/system_apps/catalog/state.h"

#include <utility>

#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orblib/common/try.h"
#include "orblib/task/task.h"
#include "tarnoli/modules/system_apps/catalog/records.h"

namespace tarnoli::system_apps {

namespace {
[[maybe_unused]] constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";
}

orbdb::DBPath system_apps_schema_path() {
  return orbdb::DBPath({orbdb::DBPathSeg(kAppSchemaName), orbdb::DBPathSeg(kModuleSchemaName)});
}

orblib::Future<orblib::Result<SystemAppsLists>> SystemAppsLists::open(
    orbdb::DBContextWriteView& ctx) {
  orbdb::DBSchema schema = ORB_CO_TRY(orbdb::DBSchema::root(ctx.db()));
  const orbdb::DBPath path = system_apps_schema_path();
  // `schema` is replaced by its child on each pass, so the lists below open relative to the
  // innermost one.
  for (const auto& seg : path.segs()) {
    auto sf = schema.open_schema(ctx, seg);
    auto sub = co_await sf;
    schema = ORB_CO_TRY(std::move(sub));
  }
  // Named: the lazy opens keep references to their paths.
  const orbdb::DBPath icons_path({orbdb::DBPathSeg(kIconCacheListName)});
  const orbdb::DBPath cfgs_path({orbdb::DBPathSeg(kCfgsListName)});
  auto iof = orbdb::BytesListLoose::open(ctx, schema, icons_path, {});
  auto icons = co_await iof;
  if (!icons) co_return std::unexpected(orblib::Error(icons.error()));
  auto cof = orbdb::BytesListLoose::open(ctx, schema, cfgs_path, {});
  auto cfgs = co_await cof;
  if (!cfgs) co_return std::unexpected(orblib::Error(cfgs.error()));
  co_return SystemAppsLists{std::move(*icons), std::move(*cfgs)};
}

SystemAppsState SystemAppsState::create(orbdb::DBRef db, const SystemAppsLists& lists,
                                        std::shared_ptr<orbdb::PottedTys> registry) {
  SystemAppsState s;
  s.v = std::make_shared<orblib::TinyLockRaw<SystemAppsInner>>();
  {
    auto in = s.v->lock();
    in->db = db;
    // An empty list, not a null pointer, so it can be dereferenced before the first scan.
    in->app_list = std::make_shared<const std::vector<ScannedApp>>();
    in->icon_storage = std::make_shared<const IconStorage>(IconStorage{db, lists.icon_cache});
    in->icon_cache = std::make_shared<IconCache>();
    in->changed = orblib::TaskEvent<orblib::TaskSignal>::create();
  }
  s.cfgs = std::make_shared<orblib::AsyncLock<SystemAppsCfgs>>(
      SystemAppsCfgs{std::move(registry), lists.cfgs});
  return s;
}

orblib::Future<orblib::Result<SystemAppsState>> open_system_apps(orbdb::DBRef db) {
  auto registry = orbdb::PottedTys::create();
  // Registered before the load, so that the types are known when their rows are met.
  ORB_CO_TRY(register_system_apps_types(*registry));
  auto cf = db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  // Declared outside the block because create() needs the lists after the view is gone and the
  // context committed.
  std::optional<SystemAppsLists> lists;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto of = SystemAppsLists::open(v);
    auto opened = co_await of;
    lists = ORB_CO_TRY(std::move(opened));
    auto rf = registry->load(lists->cfgs, v);
    auto loaded = co_await rf;
    ORB_CO_TRY(std::move(loaded));
    // Lists that exist already change nothing, and need no flush.
    if (!ctx.state().boxes.is_empty()) {
      auto af = v.apply();
      auto applied = co_await af;
      ORB_CO_TRY(std::move(applied));
      auto sf = v.apply_and_sync();
      auto synced = co_await sf;
      ORB_CO_TRY(std::move(synced));
    }
  }
  // Runs even when nothing was flushed above.
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  SystemAppsState state = SystemAppsState::create(db, *lists, std::move(registry));
  auto icf = icon_cache::load_from_db(state.icon_storage(), state.icon_cache());
  auto icons = co_await icf;
  // An icon row that does not decode fails the whole open.
  ORB_CO_TRY(std::move(icons));
  co_return state;
}

IconStorage SystemAppsState::icon_storage() const {
  return *v->lock()->icon_storage;
}

std::shared_ptr<IconCache> SystemAppsState::icon_cache() const {
  return v->lock()->icon_cache;
}

std::shared_ptr<orblib::TaskEvent<orblib::TaskSignal>> SystemAppsState::changed() const {
  return v->lock()->changed;
}

SharedIconMap icon_map_snapshot(const SystemAppsState& state) {
  auto in = state.v->lock();
  // The temporary guards last until the returned handle is made, so it is read under both locks.
  return in->icon_cache->lock().lock()->icon_map;
}

uint64_t icon_cache_bump_generation(const SystemAppsState& state) {
  auto in = state.v->lock();
  // fetch_add returns the old value, hence the + 1: from 7 the counter goes to 8 and 8 is
  // returned.
  return icon_cache_generation().fetch_add(1) + 1;
}

void icon_cache_hide(const SystemAppsState& state) {
  std::shared_ptr<IconCache> cache;
  {
    auto in = state.v->lock();
    // Written out here because icon_cache_bump_generation would lock `v` again while it is held.
    const uint64_t g = icon_cache_generation().fetch_add(1) + 1;
    cache = in->icon_cache;
    // Started in the locked step, so no show can slip between the move and the trim.
    orblib::task::spawn(icon_cache::trim_after_delay(cache, g)).detach();
  }
}

void icon_cache_show(const SystemAppsState& state) {
  // Comes before the reload, so a trim still waiting is already out of date when the rows arrive.
  icon_cache_bump_generation(state);
  orblib::task::spawn(icon_cache::reload_if_empty(state.icon_storage(), state.icon_cache()))
      .detach();
}

}  // namespace tarnoli::system_apps
