// The icon cache: the WebP icon of every scanned app, durable as IconCacheEntry rows of the
// icon-cache list and working in memory as one slot per app path plus an immutable icon map
// that readers share. The working copy is dropped a while after the launcher hides (the
// trim) and read back from the rows when it shows again.
//
//   co_await icon_cache::load_from_db(storage, cache);        // the rows into memory
//   SharedIconMap icons = cache.icon_map();                   // readers: lookups, no lock
//   auto g = icon_cache_generation().fetch_add(1) + 1;        // the panel hides
//   orblib::spawn(icon_cache::trim_after_delay(cache_ptr, g));  // clears unless moved on
//
// Lock order: the module state's lock, then this cache's. The lock is held only to swap,
// read or clear the fields, never across an await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbdb/db/db.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orblib/common/error.h"
#include "orblib/sync/tiny_lock.h"
#include "orblib/task/future.h"

namespace tarnoli::system_apps {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
// App path to WebP bytes; only apps that have an icon.
using IconMap = std::unordered_map<std::string, SharedBytes>;
using SharedIconMap = std::shared_ptr<const IconMap>;

struct IconCacheSlot {
  uint64_t row = 0;  // the entry's row index in the icon-cache list
  std::string app_path;
  uint64_t icon_mtime = 0;
  SharedBytes webp;  // never null; empty when no icon could be made
};

using IconSlots = std::unordered_map<std::string, IconCacheSlot>;

// Where the rows are: the app database and its icon-cache list.
struct IconStorage {
  orbdb::DBRef db;
  orbdb::BytesListCore list;
};

class IconCache {
 public:
  struct Fields {
    IconSlots entries;
    SharedIconMap icon_map;
    // Moved by every clear: a scan that planned before a clear does not apply after it.
    uint64_t epoch = 0;
  };

  IconCache();

  orblib::TinyLockRaw<Fields>& lock() { return fields_; }
  // A new reference to the current icon map.
  SharedIconMap icon_map() const;
  bool empty() const;

  // How long a trim waits: 3 s; tests shorten it.
  std::atomic<int64_t> trim_delay_ms{3000};

 private:
  mutable orblib::TinyLockRaw<Fields> fields_;
};

// Moved by every show or hide of the launcher and every show of the window switcher; a
// trim started with an older value does nothing.
std::atomic<uint64_t>& icon_cache_generation();

namespace icon_cache {

// Replaces the working copy with the stored rows (the later of two rows with one app path
// wins). On an error, such as "bytes list pot fail: ..." for a row that does not decode,
// the working copy stays as it was.
orblib::Future<orblib::Result<void>> load_from_db(IconStorage storage,
                                                  std::shared_ptr<IconCache> cache);
// Loads only when the working copy is empty; a failure is logged at Warn and swallowed.
orblib::Future<void> reload_if_empty(IconStorage storage, std::shared_ptr<IconCache> cache);
// After the cache's delay, clears it when the generation still equals `generation`.
orblib::Future<void> trim_after_delay(std::shared_ptr<IconCache> cache, uint64_t generation);
// Drops every slot and publishes an empty icon map; the stored rows stay.
void clear(IconCache& cache);
// The icon map of `entries`: the non-empty icons, their bytes shared, not copied.
SharedIconMap build_icon_map(const IconSlots& entries);

}  // namespace icon_cache

}  // namespace tarnoli::system_apps
