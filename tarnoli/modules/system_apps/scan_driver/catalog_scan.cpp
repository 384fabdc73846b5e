// The icon store over the catalogue's rows, and the serialised scan of the module state.
#include "tarnoli/modules/system_apps/scan_driver/catalog_scan.h"

#include "orbdb/db_collections/db_bytes_list/bytes_list_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_serializable.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/sync/tiny_lock.h"
#include "tarnoli/modules/system_apps/catalog/extra_dirs.h"
#include "tarnoli/modules/system_apps/catalog/records.h"

namespace tarnoli::system_apps {
namespace {

constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::state";
constexpr std::string_view kIconCacheLogTarget = "tarnoli::modules::system_apps::icon_cache";

// Turns a database error into the library's own error type, so that ORB_CO_TRY can pass it on from
// functions that return orblib::Result. The void case has no value to move out and returns an
// empty success.
template <class T>
orblib::Result<T> from_db(orbdb::DBResult<T> r) {
  if (!r) return std::unexpected(orblib::Error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

orblib::Future<orblib::Result<IconStore::View>> CatalogIconStore::view() {
  // The working copy is empty before the first load and after a clear. A failed load ends the call
  // with its error, since an empty view would read as if no rows were stored.
  if (cache_->empty()) {
    auto lf = icon_cache::load_from_db(storage_, cache_);
    auto loaded = co_await lf;
    ORB_CO_TRY(std::move(loaded));
  }
  View v;
  {
    auto f = cache_->lock().lock();
    // Epoch and entries are read under one hold of the lock, so the epoch belongs to exactly these
    // entries. apply() compares it later to detect a clear in between.
    v.epoch = f->epoch;
    v.entries.reserve(f->entries.size());
    // Only the time and the row index are copied; the image bytes stay in the cache.
    for (const auto& [path, slot] : f->entries)
      v.entries.emplace(path, CachedIcon{slot.icon_mtime, slot.row});
  }
  co_return v;
}

// Removes the stale rows, overwrites those that icons already have, appends the rest and commits
// all of it in one transaction. The result holds only the appended indices, in the order of
// `icons`: for a with row 4, then b and c without one, it is {row of b, row of c}. The caller has
// to match them up by skipping icons that had a row. An error at any step returns before the
// commit.
orblib::Future<orblib::Result<std::vector<uint64_t>>> CatalogIconStore::write(
    std::vector<std::pair<std::string, uint64_t>> stale, std::vector<ExtractedIcon> icons) {
  std::vector<uint64_t> pushed;
  auto cf = storage_.db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto ef = orbdb::BytesListCoreEditor::open(storage_.list, v);
    auto opened = co_await ef;
    orbdb::BytesListCoreEditor ed = ORB_CO_TRY(from_db(std::move(opened)));
    for (const auto& [path, row] : stale) {
      auto rf = ed.remove(v, row);
      auto removed = co_await rf;
      ORB_CO_TRY(from_db(std::move(removed)));
    }
    for (const auto& icon : icons) {
      if (!icon.row) continue;
      const auto bytes =
          ORB_CO_TRY((IconCacheEntry{icon.app_path, icon.icon_mtime, icon.webp}.serialize()));
      auto sf = ed.set(v, bytes, *icon.row);
      auto set = co_await sf;
      ORB_CO_TRY(from_db(std::move(set)));
    }
    for (const auto& icon : icons) {
      // The opposite filter to the loop above, so every icon is written exactly once.
      if (icon.row) continue;
      const auto bytes =
          ORB_CO_TRY((IconCacheEntry{icon.app_path, icon.icon_mtime, icon.webp}.serialize()));
      auto pf = ed.push(v, bytes);
      auto row = co_await pf;
      pushed.push_back(ORB_CO_TRY(from_db(std::move(row))));
    }
    auto rf = ed.rearrange(v);
    auto rearranged = co_await rf;
    ORB_CO_TRY(from_db(std::move(rearranged)));
    auto af = v.apply();
    auto applied = co_await af;
    ORB_CO_TRY(std::move(applied));
    auto yf = v.apply_and_sync();
    auto synced = co_await yf;
    ORB_CO_TRY(std::move(synced));
  }
  // The inner block has ended by now, so the editor, the view and the context's lock are released
  // before the commit.
  auto mf = ctx.commit();
  auto committed = co_await mf;
  ORB_CO_TRY(std::move(committed));
  co_return pushed;
}

// Brings the working copy in line with rows that write() has committed. Icons that were appended
// need their returned index filled in first, since a missing row is recorded as 0.
void CatalogIconStore::apply(const std::vector<std::pair<std::string, uint64_t>>& stale,
                             const std::vector<ExtractedIcon>& icons, uint64_t epoch) {
  // Declared outside the locked block so that the replaced icon map is released after the lock,
  // not while others wait for it.
  IconCache::Fields old;
  {
    auto f = cache_->lock().lock();
    // Cleared since the plan: the rows are committed; the next show reloads them.
    if (f->epoch != epoch) return;
    // Stale paths go first, so a path that is in both lists ends up with its new icon.
    for (const auto& [path, row] : stale) f->entries.erase(path);
    for (const auto& icon : icons) {
      IconCacheSlot& slot = f->entries[icon.app_path];
      // Identical bytes keep the shared ones the icon map already hands out.
      if (!slot.webp || *slot.webp != icon.webp) {
        slot.webp = std::make_shared<const std::vector<uint8_t>>(icon.webp);
      }
      slot.app_path = icon.app_path;
      slot.icon_mtime = icon.icon_mtime;
      slot.row = icon.row.value_or(0);
    }
    // A new map is built and swapped in; readers holding an earlier snapshot keep it unchanged.
    old.icon_map = std::exchange(f->icon_map, icon_cache::build_icon_map(f->entries));
  }
}

ScanGate& scan_gate() {
  // Allocated once and never deleted, so tasks still running while the process exits can use the
  // gate.
  static ScanGate* g = new ScanGate;
  return *g;
}

namespace {
orblib::TinyLockRaw<std::shared_ptr<ScanDriverEnv>>& installed_scan_env() {
  static auto* env = new orblib::TinyLockRaw<std::shared_ptr<ScanDriverEnv>>();
  return *env;
}
}  // namespace

// Null uninstalls the environment, and process_scan_env() goes back to building its own.
void set_process_scan_env(std::shared_ptr<ScanDriverEnv> env) {
  *installed_scan_env().lock() = std::move(env);
}

std::shared_ptr<ScanDriverEnv> process_scan_env() {
  // The lock is released at the end of this condition's initialiser, so the environment below is
  // built without it.
  if (auto installed = *installed_scan_env().lock()) return installed;
  // Built anew for each call and not installed, so later changes to the process environment are
  // picked up.
  auto env = std::make_shared<ScanDriverEnv>();
  env->app_env = app_scanner::AppEnv::from_process();
  env->default_roots = default_scan_roots(env->app_env);
  env->icon_env = IconThemeEnv::from_env(env->app_env);
  return env;
}

// Packs the whole scan into a callable and hands it to the gate. What must be current when the run
// starts, such as the extra folders, is read inside the callable and not here.
orblib::Future<orblib::Result<void>> scan_and_update_icons(SystemAppsState state,
                                                           std::shared_ptr<ScanDriverEnv> env,
                                                           std::shared_ptr<ScanCounters> counters) {
  if (!env) env = process_scan_env();
  if (!counters) counters = std::make_shared<ScanCounters>();
  ScanGate::Run run = [state, env, counters]() -> orblib::Future<orblib::Result<void>> {
    // The coroutine takes its values as parameters, not captures. Parameters are copied into its
    // frame, while captures would live in the lambda object and dangle if that went away during an
    // await.
    return [](SystemAppsState st, std::shared_ptr<ScanDriverEnv> e,
              std::shared_ptr<ScanCounters> c) -> orblib::Future<orblib::Result<void>> {
      // The extra folders as configured now, after the default roots.
      auto xf = extra_dirs_from_config(st);
      const std::vector<ExtraDirCfg> extra = co_await xf;
      // The run gets its own copy because `e` may be shared with other scans. Extra roots it
      // already carried are replaced, not added to.
      auto run_env = std::make_shared<ScanDriverEnv>(*e);
      run_env->extra_roots.clear();
      for (const auto& d : extra) run_env->extra_roots.push_back(ScanRoot{d.path, d.recursive});
      auto store = std::make_shared<CatalogIconStore>(st.icon_storage(), st.icon_cache());
      auto hand_over = [st](const ScanReport& r) {
        {
          // The lookup by bundle id and the list change under one hold of `v`, so a reader cannot
          // see one new and the other old. The list is a new object, which leaves earlier
          // snapshots intact.
          auto v = st.v->lock();
          v->apps_by_bundle_id = r.by_bundle_id;
          v->app_list = std::make_shared<const std::vector<ScannedApp>>(r.list);
        }
        // Sent after `v` is released and the lists are in place, so a receiver can lock the state
        // at once and find the new ones.
        st.changed()->send(orblib::TaskSignal{});
      };
      auto f = run_scan(run_env, store, c, hand_over);
      auto r = co_await f;
      ORB_CO_TRY(std::move(r));
      co_return orblib::Result<void>{};
    }(state, env, counters);
  };
  auto rf = scan_gate().request(std::move(run));
  auto r = co_await rf;
  co_return r;
}

namespace icon_cache {
namespace {

// Every stored row's index, in the order read; the records themselves are dropped here.
orblib::Future<orblib::Result<std::vector<uint64_t>>> stored_icon_rows(const IconStorage& storage) {
  // Loading decodes every record, so a single unreadable row fails the call and no index is
  // returned. The read context ends with this coroutine, before remove_icon_rows opens its write
  // context.
  auto cf = orbdb::DBContext::lock(storage.db);
  orbdb::DBContext ctx = co_await cf;
  auto lf = orbdb::BytesListSerializableWrapper<IconCacheEntry>::load(storage.list, ctx);
  auto rows = co_await lf;
  if (!rows) co_return std::unexpected(orblib::Error(rows.error()));
  std::vector<uint64_t> out;
  out.reserve(rows->size());
  for (const auto& [row, entry] : *rows) out.push_back(row);
  co_return out;
}

// Removes all the rows in one transaction; the first error returns before the commit.
orblib::Future<orblib::Result<void>> remove_icon_rows(const IconStorage& storage,
                                                      std::vector<uint64_t> rows) {
  auto cf = storage.db->new_write_ctx();
  orbdb::DBContextWrite ctx = co_await cf;
  {
    auto lf = ctx.lock();
    orbdb::DBContextWriteView v = co_await lf;
    auto ef = orbdb::BytesListCoreEditor::open(storage.list, v);
    auto opened = co_await ef;
    orbdb::BytesListCoreEditor ed = ORB_CO_TRY(from_db(std::move(opened)));
    for (const uint64_t row : rows) {
      auto rf = ed.remove(v, row);
      auto removed = co_await rf;
      ORB_CO_TRY(from_db(std::move(removed)));
    }
    auto rf = ed.rearrange(v);
    auto rearranged = co_await rf;
    ORB_CO_TRY(from_db(std::move(rearranged)));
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

// Takes the storage by value because both helpers borrow it by reference across their awaits.
orblib::Future<orblib::Result<void>> drop_icon_rows(IconStorage storage) {
  auto sf = stored_icon_rows(storage);
  auto rows = co_await sf;
  std::vector<uint64_t> indices = ORB_CO_TRY(std::move(rows));
  // With nothing stored, no write transaction is opened.
  if (indices.empty()) co_return orblib::Result<void>{};
  auto rf = remove_icon_rows(storage, std::move(indices));
  auto removed = co_await rf;
  co_return removed;
}

}  // namespace

orblib::Future<void> invalidate(IconStorage storage, std::shared_ptr<IconCache> cache,
                                SystemAppsState state, std::shared_ptr<ScanDriverEnv> env,
                                std::shared_ptr<ScanCounters> counters) {
  {
    // A run between the removal and the clear would plan from rows that are gone.
    auto gf = scan_gate().lock().lock();
    // The guard lives to the end of the block, covering both the removal and the clear.
    auto gate = co_await gf;
    auto df = drop_icon_rows(storage);
    auto dropped = co_await df;
    if (!dropped)
      ORB_WARN_T(kIconCacheLogTarget, "icon cache invalidate failed: {}",
                 dropped.error().message());
    // Runs after a failed removal too. The emptied cache makes the next view() load from the
    // database again.
    clear(*cache);
  }
  // The gate is free again: the scan takes it itself.
  auto sf = scan_and_update_icons(std::move(state), std::move(env), std::move(counters));
  auto scanned = co_await sf;
  if (!scanned)
    ORB_WARN("system_apps: rescan after icon invalidate failed: {}", scanned.error().message());
}

}  // namespace icon_cache

}  // namespace tarnoli::system_apps
