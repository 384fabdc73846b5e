#include "orbdb/db/db_flush.h"

#include <algorithm>

#include "orbdb/db/db.h"
#include "orbdb/db_cache/db_cache_write/cache_backup.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {

BoxRef box_of(const DBState& st, BoxId id) {
  auto map = st.boxes.lock();
  auto it = map->find(id);
  ORB_ASSERT(it != map->end(), "a box of the write cache is missing from the box map");
  return it->second;
}

// Step 2: the write-cache backup, with the records and resizes of the changed boxes.
DBResult<CacheWritePtrs> backup_cache(ORBDBWith& db, DBState& st) {
  DBCacheWrite& cache = st.cache;
  if (cache.changed_boxes.empty()) return CacheWritePtrs{};
  const uint64_t page = db.page_size();
  const bool backup = cache.cached_page_bytes != 0;
  std::optional<CacheBackupWriter> writer;
  if (backup) {
    const uint64_t pages = (cache.cached_page_bytes + page - 1) / page;
    writer.emplace(db.settings().page_shift,
                   static_cast<size_t>(cache.cached_page_bytes + 20 * pages +
                                       33 * cache.changed_boxes.size()));
  }
  for (const BoxId id : cache.changed_boxes) {
    DBBoxState& s = st.box(box_of(st, id));
    if (s.cache_flags & kCacheRecordChanged) ORB_TRY(db.set_box_type(st, s, s.cache_type));
    if (is_direct_access(s.cache_type)) continue;
    if (backup && !(s.cache_flags & kCacheCreated)) {
      const BoxParts& parts = *ORB_TRY(s.parts_or_err());
      ORB_TRY(writer->add_box(st.storage, parts, s.stored_len, s.cached_pages));
    }
    if (s.cache_len != s.stored_len) ORB_TRY(db.resize_box_storage(st, s, s.cache_len));
  }
  // Only new boxes changed: nothing on disk is overwritten, so there is nothing to undo.
  if (!backup || writer->empty()) return CacheWritePtrs{};
  const auto record = writer->finish();
  const auto [area, cls] = ORB_TRY(st.storage.alloc_backup(record.size()));
  st.storage.write_backup(area, 0, record);
  return CacheWritePtrs{area, record.size()};
}

// Step 3: the box-record list grows to its recorded length and backs up its changed pages.
DBResult<BakPtrs> backup_list(DBState& st) {
  ListBoxState& list = st.list;
  DBBoxState& lb = list.box;
  const BoxParts& parts = *ORB_TRY(lb.parts_or_err());
  const uint64_t capacity = parts.capacity();
  if (list.recorded_len && capacity < *list.recorded_len) {
    lb.parts = ORB_TRY(st.storage.resize(parts, capacity, *list.recorded_len));
    lb.stored_len = lb.parts->capacity();
  }
  list.recorded_len.reset();
  if (lb.cached_pages.empty()) return BakPtrs{};
  const auto record = ORB_TRY(build_list_backup(st.storage, *lb.parts, capacity, lb.cached_pages));
  if (record.empty()) return BakPtrs{};
  const auto [area, cls] = ORB_TRY(st.storage.alloc_backup(record.size()));
  st.storage.write_backup(area, 0, record);
  return BakPtrs{area, static_cast<uint32_t>(record.size())};
}

// The two-phase meta write, its syncs made through the lock (readers come in meanwhile).
orblib::Future<DBResult<void>> write_meta(DBLock::Write& w, MetaCopy copy) {
  w->meta.stage(w->storage.unit(), SafeMetaDup::kPos, copy);
  auto s1 = w.sync_unit();
  auto r1 = co_await s1;
  ORB_CO_TRY(std::move(r1));
  w->meta.flip(w->storage.unit(), SafeMetaDup::kPos);
  auto s2 = w.sync_unit();
  auto r2 = co_await s2;
  co_return r2;
}

// The file pieces of a store's pages below `len`.
void page_pieces(const DBStorageSingle& sm, const BoxParts& parts, const BoxPageStore& pages,
                 uint64_t len, std::vector<StorageIo::Piece>& out) {
  const uint64_t page = pages.page_size();
  pages.for_each_sorted([&](uint64_t start, std::span<const uint8_t> bytes) {
    if (start >= len) return;
    const uint64_t n = std::min(page, len - start);
    ORB_ASSERT(start + n <= parts.capacity(), "a cached page lies past its box's space");
    sm.file_pieces(parts, start, bytes.first(static_cast<size_t>(n)), out);
  });
}

void write_pieces(DBStorageSingle& sm, std::vector<StorageIo::Piece>& pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const StorageIo::Piece& a, const StorageIo::Piece& b) { return a.pos < b.pos; });
  sm.unit().write_gather(pieces);
}

// Step 6: the cached pages in place, in file order and gathered into few writes; the write
// cache is empty afterwards.
void write_cache_pages(ORBDBWith& db, DBState& st) {
  std::vector<StorageIo::Piece> pieces;
  std::vector<BoxRef> written;
  written.reserve(st.cache.changed_boxes.size());
  for (const BoxId id : st.cache.changed_boxes) {
    const BoxRef box = box_of(st, id);
    const DBBoxState& s = st.box(box);
    if (!is_direct_access(s.cache_type)) {
      page_pieces(st.storage, *s.parts, s.cached_pages, s.cache_len, pieces);
    }
    written.push_back(box);
  }
  // The pieces point into the boxes' page stores: they are emptied only after the write.
  write_pieces(st.storage, pieces);
  const uint64_t page = db.page_size();
  for (const BoxRef& box : written) {
    DBBoxState& s = st.box(box);
    st.cache.cached_page_bytes -= page * s.cached_pages.len();
    s.cached_pages.clear();
    s.cache_flags = 0;
  }
  st.cache.changed_boxes.clear();
  st.cache.released_bytes = 0;
}

// Step 7: the list's pages in place.
void write_list_pages(DBState& st) {
  DBBoxState& lb = st.list.box;
  std::vector<StorageIo::Piece> pieces;
  page_pieces(st.storage, *lb.parts, lb.cached_pages, lb.parts->capacity(), pieces);
  write_pieces(st.storage, pieces);
  lb.cached_pages.clear();
}

}  // namespace

orblib::Future<DBResult<void>> flush_cache(ORBDBWith& db, DBLock::Write& w) {
  if (db.is_dirty()) co_return std::unexpected(DBErr(DBErr::Kind::DBDataDirty));
  DBState& st = *w;
  const CacheWritePtrs cptrs = ORB_CO_TRY(backup_cache(db, st));
  const BakPtrs bptrs = ORB_CO_TRY(backup_list(st));
  const bool storage_changed = st.storage.has_pending_changes();
  if (storage_changed) {
    std::vector<MovedChunk> moved;
    ORB_CO_TRY(st.storage.write_storage_journal(moved));
    if (!moved.empty()) ORB_CO_TRY(db.refresh_box_parts(st, moved));
  }
  auto m1 = write_meta(w, MetaCopy{cptrs, bptrs, st.storage.head_ptrs()});
  auto r1 = co_await m1;
  ORB_CO_TRY(std::move(r1));
  // From here until the second meta write lands, a crash is rolled back from the backups.
  write_cache_pages(db, st);
  write_list_pages(st);
  if (storage_changed) st.storage.persist();
  auto m2 = write_meta(w, MetaCopy{{}, {}, st.storage.head_ptrs()});
  auto r2 = co_await m2;
  co_return r2;
}

}  // namespace orbdb
