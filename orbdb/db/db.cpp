#include "orbdb/db/db.h"

#include <algorithm>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/db/db_flush.h"
#include "orbdb/db/db_open.h"
#include "orbdb/db_storage/file_storage.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/task/task.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget = "orbdb::db";

DBErr dirty_err() {
  return DBErr(DBErr::Kind::DBDataDirty);
}

// The box-record list of a writer: read and written through the list box's page store.
template <class F>
auto with_list(DBState& st, F f) -> decltype(f(std::declval<CLooseList&>())) {
  CachedLooseListBox lbox(st.list.box, st.storage, st.list.recorded_len);
  auto handle = CLooseList::load(lbox);
  if (!handle) return std::unexpected(std::move(handle).error());
  return f(*handle);
}

}  // namespace

ORBDBWith::ORBDBWith(DBSettings settings, DBStorageSingle storage, SafeMetaDup meta,
                     DBRootInfo root, BoxParts list_parts)
    : settings_(std::move(settings)),
      lock_(std::make_unique<DBState>(
          std::move(storage), meta,
          ListBoxState{DBBoxState(list_parts, kNoBoxId, list_parts.capacity(),
                                  static_cast<uint16_t>(DBBoxDataType::SpBox),
                                  settings_.options.cache_p_size),
                       std::nullopt})),
      root_(root),
      sync_event_(orblib::TaskEvent<orblib::TaskSignal>::create()) {}

DBResult<std::shared_ptr<ORBDBWith>> ORBDBWith::create_storage(const DBOptions& options,
                                                               std::unique_ptr<StorageUnit> unit) {
  DBHeadInfo head;
  DBSettings settings = ORB_TRY(options.validate(head));
  if (unit->len() != 0) {
    // Laying a new database over existing bytes would destroy them.
    return std::unexpected(DBErr::err_msg("Cannot create db on non-empty data source"));
  }
  DBStorageSingle sm = DBStorageSingle::create(std::move(unit), options.free_space_ratio);
  ORB_TRY(sm.unit().set_len(kFixedHeadSize));
  write_head_meta(sm.unit());
  const BoxParts root_parts = ORB_TRY(sm.alloc(orblib::cs::size_of<DBRootInfo>));
  head.root_box = root_parts.first_index();
  settings.head = head;
  const BoxParts list_parts = ORB_TRY(sm.alloc(orblib::cs::size_of<CLooseListInfo>));
  DBRootInfo root{list_parts.first_index(), DBSchemaType::Tree, 0, 0};
  auto db = std::make_shared<ORBDBWith>(settings, std::move(sm), SafeMetaDup{}, root, list_parts);
  // Nobody else has the database yet.
  DBState& st = db->lock_.get_mut_unlocked();
  CachedLooseListBox lbox(st.list.box, st.storage, st.list.recorded_len);
  ORB_TRY(lbox.write(0, orblib::cs::to_bytes(CLooseListInfo{})));
  const BoxRef schema = ORB_TRY(db->create_box_record(st, 0));
  const BoxRef names = ORB_TRY(db->create_box_record(st, 0));
  db->root_.schema_box = schema->id();
  db->root_.schema_names_box = names->id();
  st.storage.write(root_parts, 0, orblib::cs::to_bytes(db->root_));
  MetaCopy copy;
  copy.head = st.storage.head_ptrs();
  st.meta = SafeMetaDup::uniform(copy);
  write_db_head(st.storage.unit(), head);
  st.meta.write_whole(st.storage.unit(), SafeMetaDup::kPos);
  return db;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::open_storage(DBOptions options,
                                                                             std::string path) {
  auto job = orblib::task::spawn_blocking(
      [p = std::move(path)]() mutable { return FileStorage::lock(std::move(p)); });
  auto unit = co_await job;
  if (!unit) co_return std::unexpected(std::move(unit).error());
  auto of = open_storage(options, std::make_unique<FileStorage>(std::move(*unit)));
  auto r = co_await of;
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::open_storage(
    DBOptions options, std::unique_ptr<StorageUnit> unit) {
  // The open reads, undoes and syncs: all of it on a blocking thread.
  auto job = orblib::task::spawn_blocking([options, u = std::move(unit)]() mutable {
    return orbdb::open_storage(options, std::move(u));
  });
  auto opened = co_await job;
  OpenedStorage o = ORB_CO_TRY(std::move(opened));
  auto db = std::make_shared<ORBDBWith>(std::move(o.settings), std::move(o.storage), o.meta, o.root,
                                        std::move(o.list_parts));
  db->lock_.get_mut_unlocked().storage.drop_parts(std::move(o.root_parts));
  co_return db;
}

orblib::Future<DBResult<void>> ORBDBWith::sync_locked() {
  note_write_activity();
  auto lf = lock_.write();
  auto w = co_await lf;
  auto sf = sync(w);
  auto r = co_await sf;
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::sync(DBLock::Write& w) {
  auto ff = flush_cache(*this, w);
  auto r = co_await ff;
  if (!r) {
    ORB_WARN("Sync db change error: {}", r.error());
    set_dirty();
    co_return r;
  }
  note_synced(*w);
  sync_event_->send_in_pool(orblib::TaskSignal{});
  co_return r;
}

DBResult<BoxRef> ORBDBWith::get_box(const DBState& st, BoxId id) {
  if (is_dirty()) return std::unexpected(dirty_err());
  if (auto map = st.boxes.lock(); map->contains(id)) return map->at(id);
  CachedLooseListReader lbox(st.list.box, st.storage, st.list.recorded_len);
  CLooseList handle = ORB_TRY(CLooseList::load(lbox));
  const std::optional<BoxInfoPiece> rec = ORB_TRY(handle.get(id));
  if (!rec) return std::unexpected(DBErr::value_not_found("id not found when get box"));
  BoxParts parts = ORB_TRY(st.storage.record_parts(rec->first_index));
  // Every reader sizes its buffers from the length: it must lie within the box's space.
  if (rec->len > parts.capacity()) {
    return std::unexpected(DBErr::db_data_err(fmt::format(
        "box {} records {} bytes in {} bytes of space", id, rec->len, parts.capacity())));
  }
  BoxRef box = DBBox::create(std::move(parts), id, rec->len, rec->data_type, page_size());
  // Another reader may have loaded it meanwhile: one shared box per id.
  return st.boxes.lock()->try_emplace(id, box).first->second;
}

DBResult<BoxRef> ORBDBWith::create_box_record(DBState& st, uint64_t len) {
  if (is_dirty()) return std::unexpected(dirty_err());
  // A request that cannot be met leaves everything as it was: no need to refuse later ones.
  BoxParts parts = ORB_TRY(st.storage.alloc(len));
  const BoxInfoPiece rec{parts.first_index(), len, DBBoxDataType::None};
  auto id = with_list(st, [&](CLooseList& h) { return h.insert(rec); });
  if (!id) {
    set_dirty();
    return std::unexpected(std::move(id).error());
  }
  BoxRef box = DBBox::create(std::move(parts), *id, len, DBBoxDataType::None, page_size());
  st.boxes.lock()->emplace(*id, box);
  return box;
}

DBResult<void> ORBDBWith::write_box_record(DBState& st, const DBBoxState& box) {
  if (box.id == kNoBoxId) return {};
  auto r = with_list(st, [&](CLooseList& h) -> DBResult<void> {
    const BoxInfoPiece rec = ORB_TRY(box_info_from(box));
    return h.write_record(box.id, rec);
  });
  if (!r) set_dirty();
  return r;
}

DBResult<void> ORBDBWith::resize_box_storage(DBState& st, DBBoxState& box, uint64_t new_len) {
  if (is_dirty()) return std::unexpected(dirty_err());
  DBResult<void> r = [&]() -> DBResult<void> {
    const BoxParts& parts = *ORB_TRY(box.parts_or_err());
    const uint64_t old_len = box.id == kNoBoxId ? parts.capacity() : box.stored_len;
    if (settings_.options.keep_space && parts.capacity() >= new_len) {
      // The chunks stay; the bytes the box grows over read as zeros all the same.
      if (new_len > old_len) st.storage.zero(parts, old_len, new_len);
    } else {
      box.parts = ORB_TRY(st.storage.resize(parts, old_len, new_len));
    }
    box.stored_len = box.id == kNoBoxId ? box.parts->capacity() : new_len;
    return {};
  }();
  if (r) r = write_box_record(st, box);
  if (!r) set_dirty();
  return r;
}

DBResult<void> ORBDBWith::set_box_type(DBState& st, DBBoxState& box, uint16_t type) {
  if (is_dirty()) return std::unexpected(dirty_err());
  box.stored_type = type;
  auto r = write_box_record(st, box);
  if (!r) set_dirty();
  return r;
}

DBResult<void> ORBDBWith::refresh_box_parts(DBState& st, std::span<const MovedChunk> moved) {
  std::unordered_set<uint32_t, orblib::FxHash> idx;
  for (const MovedChunk& m : moved) idx.insert(m.idx);
  auto holds_moved = [&](const std::optional<BoxParts>& parts) {
    if (!parts) return false;
    for (const auto& [pos, i] : parts->parts()) {
      if (idx.contains(i)) return true;
    }
    return false;
  };
  {
    auto map = st.boxes.lock();
    for (auto& [id, box] : *map) {
      DBBoxState& s = st.box(box);
      if (holds_moved(s.parts)) s.parts = ORB_TRY(st.storage.parts_of(s.parts->first_index()));
    }
  }
  if (holds_moved(st.list.box.parts)) {
    st.list.box.parts = ORB_TRY(st.storage.parts_of(st.list.box.parts->first_index()));
  }
  return {};
}

DBResult<void> ORBDBWith::remove_box_now(DBState& st, const BoxRef& box) {
  const BoxId id = box->id();
  {
    const size_t erased = st.boxes.lock()->erase(id);
    ORB_ASSERT(erased == 1, "a removed box is missing from the box map");
  }
  DBBoxState& s = st.box(box);
  if (s.cache_flags & kCacheRemoved)
    return std::unexpected(DBErr::logic_err("Duplicated rm on box"));
  s.cache_flags |= kCacheRemoved;
  if (s.cache_flags & kCacheInCache) {
    st.cache.changed_boxes.erase(id);
    st.cache.cached_page_bytes -= page_size() * s.cached_pages.len();
  }
  const BoxParts& parts = *ORB_TRY(s.parts_or_err());
  st.cache.released_bytes += parts.capacity();
  if (is_dirty()) return std::unexpected(dirty_err());
  auto r = with_list(st, [&](CLooseList& h) -> DBResult<void> {
    const std::optional<BoxInfoPiece> rec = ORB_TRY(h.get(id));
    if (!rec) return std::unexpected(DBErr::res_occupied("Cannot remove unexist box"));
    ORB_TRY(h.remove(id));
    if (s.ctx_flags & kCtxLocked) {
      return std::unexpected(DBErr::res_occupied("Cannot remove locked box"));
    }
    s.pending.release();
    s.parts.reset();
    return st.storage.release_chain(rec->first_index);
  });
  if (!r) set_dirty();
  return r;
}

namespace {

// The applied length of a box changes from `from` to `to` in the write cache. Cached pages
// past a shorter length go (and the end page's tail is cleared), so a later growth cannot
// show them; growing over bytes that storage still holds past `from` caches zeros there.
DBResult<void> apply_len(DBState& st, DBBoxState& s, uint64_t from, uint64_t to, uint64_t page) {
  if (to < from) {
    std::vector<uint64_t> drop;
    const uint64_t keep_end = (to + page - 1) & ~(page - 1);
    s.cached_pages.for_each([&](uint64_t start, std::span<const uint8_t>) {
      if (start >= keep_end) drop.push_back(start);
    });
    for (uint64_t start : drop) s.cached_pages.remove(start);
    st.cache.cached_page_bytes -= page * drop.size();
    if (auto end_page = s.cached_pages.get(to & ~(page - 1))) {
      std::fill(end_page->begin() + static_cast<ptrdiff_t>(to & (page - 1)), end_page->end(),
                uint8_t{0});
    }
    return {};
  }
  const uint64_t stored_end = std::min(to, s.stored_len);
  if (from < stored_end) {
    const uint64_t added = ORB_TRY(s.zero_cached(st.storage, from, stored_end));
    st.cache.cached_page_bytes += page * added;
  }
  return {};
}

}  // namespace

orblib::Future<DBResult<void>> ORBDBWith::apply_ctx(DBLock::Write& w, DBContextWriteState& ctx,
                                                    bool release, bool sync_follows) {
  DBState& st = *w;
  auto& boxes = ctx.boxes;
  const uint64_t page = page_size();
  DBResult<void> r;
  std::vector<size_t> removed;
  for (size_t i = 0; i < boxes.len() && r; ++i) {
    const BoxId id = boxes[i];
    BoxRef box;
    {
      auto map = st.boxes.lock();
      auto it = map->find(id);
      ORB_ASSERT(it != map->end(), "a context's box is missing from the box map");
      box = it->second;
    }
    DBBoxState& s = st.box(box);
    if (release) s.ctx_flags &= ~kCtxLocked;
    if (s.ctx_flags & kCtxRemove) {
      s.ctx_flags &= ~kCtxLocked;
      r = remove_box_now(st, box);
      removed.push_back(i);
      continue;
    }
    if (s.ctx_flags & kCtxCreated) s.ctx_flags &= ~(kCtxRemove | kCtxCreated);
    if (s.ctx_flags & kCtxPendingType) {
      st.cache.track_box(s);
      s.cache_flags |= kCacheRecordChanged;
      if (is_direct_access(s.cache_type) && !is_direct_access(s.pending_type)) {
        s.cache_len = s.stored_len;
      }
      s.cache_type = s.pending_type;
      s.ctx_flags &= ~kCtxPendingType;
    }
    if (is_direct_access(s.committed_type())) {
      s.pending_len = s.stored_len;
      discard_pending(s.pending);
    } else {
      const uint64_t committed = s.committed_len();
      const bool len_changed = s.pending_len != committed;
      if (len_changed || !s.pending.empty()) {
        st.cache.track_box(s);
        if (len_changed) {
          r = apply_len(st, s, committed, s.pending_len, page);
          if (!r) break;
          s.cache_len = s.pending_len;
        }
        if (s.cached_pages.empty()) {
          // Nothing cached yet: the pending pages become the cached ones as they are.
          st.cache.cached_page_bytes += page * s.pending.len();
          std::swap(s.pending, s.cached_pages);
        } else {
          s.pending.for_each([&](uint64_t start, std::span<const uint8_t> bytes) {
            auto [cached, created] = s.cached_pages.get_or_insert(start);
            if (created) st.cache.cached_page_bytes += page;
            std::copy(bytes.begin(), bytes.end(), cached.begin());
          });
        }
        s.pending.clear();
      }
    }
    s.applied_len = s.pending_len;
  }
  if (r) {
    for (auto k = removed.rbegin(); k != removed.rend(); ++k) {
      boxes[*k] = boxes[boxes.len() - 1];
      (void)boxes.pop();
    }
    const uint64_t limit = settings_.options.cache_size_limit;
    if (!sync_follows &&
        (st.cache.released_bytes >= limit / 2 || 2 * st.cache.cached_page_bytes >= limit)) {
      auto sf = sync(w);
      r = co_await sf;
    }
  }
  if (!r) set_dirty();
  co_return r;
}

}  // namespace orbdb
