/*
 * Loads stored icon rows into a shared in-memory cache, publishes them to readers as an immutable
 * map, and empties the cache again after a delay. load_from_db builds the new slots and map before
 * it takes the cache's lock, then swaps both in under one hold of it. clear swaps in empty ones
 * the same way and moves the epoch. trim_after_delay sleeps, then clears if the generation counter
 * has not moved, and reload_if_empty fills an emptied cache from the rows.
 */
#include "tarnoli/modules/system_apps/catalog/icon_cache.h"

#include <utility>

#include "orbdb/db_collections/db_bytes_list/bytes_list_serializable.h"
#include "orbdb/db_context/context.h"
#include "orblib/macros/logger.h"
#include "orblib/task/timer.h"
#include "tarnoli/modules/system_apps/catalog/records.h"

namespace tarnoli::system_apps {

namespace {
constexpr std::string_view kLogTarget = "tarnoli::modules::system_apps::icon_cache";
}

IconCache::IconCache() {
  // Starts with an empty map rather than a null one, so a reader can dereference icon_map() before
  // the first load.
  fields_.lock()->icon_map = std::make_shared<const IconMap>();
}

SharedIconMap IconCache::icon_map() const {
  return fields_.lock()->icon_map;
}

bool IconCache::empty() const {
  return fields_.lock()->entries.empty();
}

std::atomic<uint64_t>& icon_cache_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

namespace icon_cache {

orblib::Future<orblib::Result<void>> load_from_db(IconStorage storage,
                                                  std::shared_ptr<IconCache> cache) {
  IconSlots entries;
  {
    auto cf = orbdb::DBContext::lock(storage.db);
    orbdb::DBContext ctx = co_await cf;
    auto lf = orbdb::BytesListSerializableWrapper<IconCacheEntry>::load(storage.list, ctx);
    auto rows = co_await lf;
    if (!rows) co_return std::unexpected(orblib::Error(rows.error()));
    for (auto& [row, e] : *rows) {
      auto webp = std::make_shared<const std::vector<uint8_t>>(std::move(e.webp));
      // The key is copied first because the slot below takes app_path by move.
      std::string key = e.app_path;
      entries.insert_or_assign(
          std::move(key), IconCacheSlot{row, std::move(e.app_path), e.icon_mtime, std::move(webp)});
    }
  }
  SharedIconMap map = build_icon_map(entries);
  IconCache::Fields old;
  {
    auto f = cache->lock().lock();
    old.entries = std::exchange(f->entries, std::move(entries));
    old.icon_map = std::exchange(f->icon_map, std::move(map));
  }
  co_return orblib::Result<void>{};  // the old copy is released here, outside the lock
}

orblib::Future<void> reload_if_empty(IconStorage storage, std::shared_ptr<IconCache> cache) {
  if (!cache->empty()) co_return;
  auto lf = load_from_db(std::move(storage), cache);
  auto r = co_await lf;
  if (!r) ORB_WARN("icon cache reload from db failed: {}", r.error().message());
}

orblib::Future<void> trim_after_delay(std::shared_ptr<IconCache> cache, uint64_t generation) {
  const auto delay = std::chrono::milliseconds(cache->trim_delay_ms.load());
  auto sleep = orblib::task::sleep_for(delay);
  co_await sleep;
  // With a generation of 5 passed in and the counter at 6 after the sleep, the slots stay.
  if (icon_cache_generation().load() == generation) clear(*cache);
}

void clear(IconCache& cache) {
  IconCache::Fields old;
  auto empty = std::make_shared<const IconMap>();
  {
    auto f = cache.lock().lock();
    old.icon_map = std::exchange(f->icon_map, std::move(empty));
    // Moved out whole, so the slots are freed after the lock; the cache's map is new.
    old.entries = std::move(f->entries);
    // A moved-from map has unspecified contents; the fresh one makes empty() true, which
    // reload_if_empty depends on.
    f->entries = IconSlots();
    ++f->epoch;
  }
}

SharedIconMap build_icon_map(const IconSlots& entries) {
  auto map = std::make_shared<IconMap>();
  map->reserve(entries.size());
  for (const auto& [path, slot] : entries) {
    // Three slots of which one has empty bytes give a map of two.
    if (slot.webp && !slot.webp->empty()) map->emplace(path, slot.webp);
  }
  return map;
}

}  // namespace icon_cache

}  // namespace tarnoli::system_apps
