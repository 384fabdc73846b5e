#include "orbdb/db_cache/db_cache_write/cache_write.h"

#include <algorithm>

#include "orbdb/db/db.h"
#include "orbdb/db_cache/db_cache_write/cache_backup.h"
#include "orblib/common/try.h"

namespace orbdb {

void DBCacheWrite::track_box(DBBoxState& box) {
  if (box.cache_flags & kCacheInCache) return;
  changed_boxes.insert(box.id);
  box.cache_type = box.stored_type;
  box.cache_len = box.stored_len;
  box.cache_flags |= kCacheInCache;
}

namespace {

BoxRef box_of(const BoxMap& map, BoxId id) {
  auto it = map.find(id);
  ORB_ASSERT(it != map.end(), "a box of the write cache is missing from the box map");
  return it->second;
}

// Step 2: the write-cache backup, with the records and resizes of the changed boxes.
orblib::Future<DBResult<CacheWritePtrs>> backup_cache(ORBDBWith& db, DBStorageSingle& sm) {
  auto cf = db.cache().lock();
  auto cache = co_await cf;
  if (cache->changed_boxes.empty()) co_return CacheWritePtrs{};
  auto mf = db.box_map().lock();
  auto map = co_await mf;
  const uint64_t page = db.page_size();
  const bool backup = cache->cached_page_bytes != 0;
  std::optional<CacheBackupWriter> writer;
  if (backup) {
    const uint64_t pages = (cache->cached_page_bytes + page - 1) / page;
    writer.emplace(db.settings().page_shift,
                   static_cast<size_t>(cache->cached_page_bytes + 20 * pages +
                                       33 * cache->changed_boxes.size()));
  }
  for (const BoxId id : cache->changed_boxes) {
    const BoxRef box = box_of(*map, id);
    auto bf = box->state.lock();
    auto s = co_await bf;
    if (s->cache_flags & kCacheRecordChanged) {
      auto tf = db.set_box_type(sm, *s, s->cache_type);
      auto r = co_await tf;
      ORB_CO_TRY(std::move(r));
    }
    if (is_direct_access(s->cache_type)) continue;
    if (backup && !(s->cache_flags & kCacheCreated)) {
      const BoxParts& parts = *ORB_CO_TRY(s->parts_or_err());
      writer->add_box(sm, parts, s->stored_len, s->cached_pages);
    }
    if (s->cache_len != s->stored_len) {
      auto rf = db.resize_box_storage(sm, *s, s->cache_len);
      auto r = co_await rf;
      ORB_CO_TRY(std::move(r));
    }
  }
  map.unlock();
  cache.unlock();
  // Only new boxes changed: nothing on disk is overwritten, so there is nothing to undo.
  if (!backup || writer->empty()) co_return CacheWritePtrs{};
  const auto record = writer->finish();
  const auto [area, cls] = ORB_CO_TRY(sm.alloc_backup(record.size()));
  sm.write_backup(area, 0, record);
  co_return CacheWritePtrs{area, record.size()};
}

// Step 3: the box-record list grows to its recorded length and backs up its changed pages.
orblib::Future<DBResult<BakPtrs>> backup_list(ORBDBWith& db, DBStorageSingle& sm) {
  auto lf = db.list_box().lock();
  auto list = co_await lf;
  DBBoxState& lb = list->box;
  const BoxParts& parts = *ORB_CO_TRY(lb.parts_or_err());
  const uint64_t capacity = parts.capacity();
  if (list->recorded_len && capacity < *list->recorded_len) {
    lb.parts = ORB_CO_TRY(sm.resize(parts, *list->recorded_len));
    lb.stored_len = lb.parts->capacity();
  }
  list->recorded_len.reset();
  if (lb.cached_pages.empty()) co_return BakPtrs{};
  const auto record = build_list_backup(sm, *lb.parts, capacity, lb.cached_pages);
  if (record.empty()) co_return BakPtrs{};
  const auto [area, cls] = ORB_CO_TRY(sm.alloc_backup(record.size()));
  sm.write_backup(area, 0, record);
  co_return BakPtrs{area, static_cast<uint32_t>(record.size())};
}

orblib::Future<DBResult<void>> write_meta(ORBDBWith& db, DBStorageSingle& sm, MetaCopy copy) {
  auto mf = db.meta().lock();
  auto m = co_await mf;
  ORB_CO_TRY(m->write(sm.unit(), SafeMetaDup::kPos, copy));
  co_return DBResult<void>{};
}

// The file pieces of a store's pages below `len`.
void page_pieces(const DBStorageSingle& sm, const BoxParts& parts, const BoxPageStore& pages,
                 uint64_t len, std::vector<FileStorage::Piece>& out) {
  const uint64_t page = pages.page_size();
  pages.for_each_sorted([&](uint64_t start, std::span<const uint8_t> bytes) {
    if (start >= len) return;
    const uint64_t n = std::min(page, len - start);
    ORB_ASSERT(start + n <= parts.capacity(), "a cached page lies past its box's space");
    sm.file_pieces(parts, start, bytes.first(static_cast<size_t>(n)), out);
  });
}

void write_pieces(DBStorageSingle& sm, std::vector<FileStorage::Piece>& pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const FileStorage::Piece& a, const FileStorage::Piece& b) { return a.pos < b.pos; });
  sm.unit().write_gather(pieces);
}

// Step 6: the cached pages in place, in file order and gathered into few writes; the write
// cache is empty afterwards.
orblib::Future<void> write_cache_pages(ORBDBWith& db, DBStorageSingle& sm) {
  auto cf = db.cache().lock();
  auto cache = co_await cf;
  auto mf = db.box_map().lock();
  auto map = co_await mf;
  std::vector<FileStorage::Piece> pieces;
  std::vector<BoxRef> written;
  written.reserve(cache->changed_boxes.size());
  for (const BoxId id : cache->changed_boxes) {
    const BoxRef box = box_of(*map, id);
    auto bf = box->state.lock();
    auto s = co_await bf;
    if (!is_direct_access(s->cache_type)) {
      page_pieces(sm, *s->parts, s->cached_pages, s->cache_len, pieces);
    }
    written.push_back(box);
  }
  // The pieces point into the boxes' page stores: they are emptied only after the write.
  write_pieces(sm, pieces);
  const uint64_t page = db.page_size();
  for (const BoxRef& box : written) {
    auto bf = box->state.lock();
    auto s = co_await bf;
    cache->cached_page_bytes -= page * s->cached_pages.len();
    s->cached_pages.clear();
    s->cache_flags = 0;
  }
  cache->changed_boxes.clear();
  cache->released_bytes = 0;
}

// Step 7: the list's pages in place.
orblib::Future<void> write_list_pages(ORBDBWith& db, DBStorageSingle& sm) {
  auto lf = db.list_box().lock();
  auto list = co_await lf;
  DBBoxState& lb = list->box;
  std::vector<FileStorage::Piece> pieces;
  page_pieces(sm, *lb.parts, lb.cached_pages, lb.parts->capacity(), pieces);
  write_pieces(sm, pieces);
  lb.cached_pages.clear();
}

}  // namespace

orblib::Future<DBResult<void>> DBCacheWrite::flush(ORBDBWith& db, DBStorageSingle& sm) {
  if (db.is_dirty()) co_return std::unexpected(DBErr(DBErr::Kind::DBDataDirty));
  auto bf = backup_cache(db, sm);
  auto cache_ptrs = co_await bf;
  const CacheWritePtrs cptrs = ORB_CO_TRY(std::move(cache_ptrs));
  auto lf = backup_list(db, sm);
  auto list_ptrs = co_await lf;
  const BakPtrs bptrs = ORB_CO_TRY(std::move(list_ptrs));
  const bool storage_changed = sm.has_pending_changes();
  if (storage_changed) {
    std::vector<MovedChunk> moved;
    ORB_CO_TRY(sm.write_storage_journal(moved));
    if (!moved.empty()) {
      auto rf = db.refresh_box_parts(sm, moved);
      auto r = co_await rf;
      ORB_CO_TRY(std::move(r));
    }
  }
  auto m1 = write_meta(db, sm, MetaCopy{cptrs, bptrs, sm.head_ptrs()});
  auto r1 = co_await m1;
  ORB_CO_TRY(std::move(r1));
  // From here until the second meta write lands, a crash is rolled back from the backups.
  auto wc = write_cache_pages(db, sm);
  co_await wc;
  auto wl = write_list_pages(db, sm);
  co_await wl;
  if (storage_changed) sm.persist();
  auto m2 = write_meta(db, sm, MetaCopy{{}, {}, sm.head_ptrs()});
  auto r2 = co_await m2;
  ORB_CO_TRY(std::move(r2));
  co_return DBResult<void>{};
}

}  // namespace orbdb
