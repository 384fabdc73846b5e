#include "orbdb/db/db.h"

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/db/db_open.h"
#include "orbdb/db_context/context.h"
#include "orblib/common/try.h"
#include "orblib/macros/logger.h"
#include "orblib/time/timestamp.h"

namespace orbdb {

namespace {

constexpr std::string_view kLogTarget = "orbdb::db";

DBErr dirty_err() {
  return DBErr(DBErr::Kind::DBDataDirty);
}

// Runs f on the box-record list with the list's lock held; the handle is read anew.
template <class F>
orblib::Future<std::invoke_result_t<F&, CLooseList&>> with_list(ORBDBWith& db,
                                                                const DBStorageSingle& storage,
                                                                F f) {
  auto lf = db.list_box().lock();
  auto list = co_await lf;
  CachedLooseListBox lbox(list->box, storage, list->recorded_len);
  auto handle = CLooseList::load(lbox);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  co_return f(*handle);
}

}  // namespace

ORBDBWith::ORBDBWith(DBSettings settings, DBStorageSingle storage, SafeMetaDup meta,
                     DBRootInfo root, BoxParts list_parts)
    : settings_(std::move(settings)),
      storage_(std::move(storage)),
      meta_(std::move(meta)),
      list_(ListBoxState{
          DBBoxState(list_parts, kNoBoxId, list_parts.capacity(),
                     static_cast<uint16_t>(DBBoxDataType::SpBox), settings_.options.cache_p_size),
          std::nullopt}),
      root_(root),
      sync_event_(orblib::TaskEvent<orblib::TaskSignal>::create()) {}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::create(DBOptions options,
                                                                       std::string path) {
  DBHeadInfo head;
  DBSettings settings = ORB_CO_TRY(options.validate(head));
  FileStorage unit = ORB_CO_TRY(FileStorage::lock(std::move(path)));
  if (unit.len() != 0) {
    // Laying a new database over existing bytes would destroy them.
    co_return std::unexpected(DBErr::err_msg("Cannot create db on non-empty data source"));
  }
  DBStorageSingle sm = DBStorageSingle::create(std::move(unit), options.free_space_ratio);
  ORB_CO_TRY(sm.unit().set_len(kFixedHeadSize));
  write_head_meta(sm.unit());
  const BoxParts root_parts = ORB_CO_TRY(sm.alloc(orblib::cs::size_of<DBRootInfo>));
  head.root_box = root_parts.first_index();
  settings.head = head;
  const BoxParts list_parts = ORB_CO_TRY(sm.alloc(orblib::cs::size_of<CLooseListInfo>));
  DBRootInfo root{list_parts.first_index(), DBSchemaType::Tree, 0, 0};
  auto db = std::make_shared<ORBDBWith>(settings, std::move(sm), SafeMetaDup{}, root, list_parts);
  {
    DBStorageSingle& s = db->storage_.get_mut_unlocked();
    ListBoxState& list = db->list_.get_mut_unlocked();
    CachedLooseListBox lbox(list.box, s, list.recorded_len);
    ORB_CO_TRY(lbox.write(0, orblib::cs::to_bytes(CLooseListInfo{})));
  }
  {
    auto cf = DBContext::lock(db);
    DBContext ctx = co_await cf;
    auto af = ctx.create_box_direct(0);
    auto a = co_await af;
    const BoxRef schema = ORB_CO_TRY(std::move(a));
    auto bf = ctx.create_box_direct(0);
    auto b = co_await bf;
    const BoxRef names = ORB_CO_TRY(std::move(b));
    db->root_.schema_box = schema->state.get_mut_unlocked().id;
    db->root_.schema_names_box = names->state.get_mut_unlocked().id;
    ctx.storage().write(root_parts, 0, orblib::cs::to_bytes(db->root_));
  }
  {
    DBStorageSingle& s = db->storage_.get_mut_unlocked();
    MetaCopy copy;
    copy.head = s.head_ptrs();
    SafeMetaDup& m = db->meta_.get_mut_unlocked();
    m = SafeMetaDup::uniform(copy);
    write_db_head(s.unit(), head);
    m.write_whole(s.unit(), SafeMetaDup::kPos);
  }
  auto sf = db->sync_locked();
  auto synced = co_await sf;
  ORB_CO_TRY(std::move(synced));
  co_return db;
}

orblib::Future<DBResult<std::shared_ptr<ORBDBWith>>> ORBDBWith::load(DBOptions options,
                                                                     std::string path) {
  OpenedStorage o = ORB_CO_TRY(open_storage(options, std::move(path)));
  auto db = std::make_shared<ORBDBWith>(std::move(o.settings), std::move(o.storage), o.meta, o.root,
                                        std::move(o.list_parts));
  db->storage_.get_mut_unlocked().drop_parts(std::move(o.root_parts));
  co_return db;
}

orblib::Future<DBContextWrite> ORBDBWith::new_write_ctx() {
  auto lf = ctx_ids_.lock();
  auto ids = co_await lf;
  ContextId id;
  do {
    id = ++ids->last;
  } while (id == kNoContext || !ids->used.insert(id).second);
  co_return DBContextWrite(shared_from_this(), id);
}

void ORBDBWith::note_write_activity() {
  if (!settings_.options.idle_clean_ms) return;
  auto g = idle_.lock();
  g->last_commit_ms = orblib::timestamp_ms_now();
  g->scheduled = true;
}

orblib::Future<DBResult<void>> ORBDBWith::sync_locked() {
  note_write_activity();
  auto lf = storage_.lock();
  auto g = co_await lf;
  auto sf = sync(*g);
  auto r = co_await sf;
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::sync(DBStorageSingle& storage) {
  auto ff = DBCacheWrite::flush(*this, storage);
  auto r = co_await ff;
  if (!r) {
    ORB_WARN("Sync db change error: {}", r.error());
    set_dirty();
    co_return r;
  }
  sync_event_->send_in_pool(orblib::TaskSignal{});
  co_return r;
}

orblib::Future<DBResult<BoxRef>> ORBDBWith::get_box(const DBStorageSingle& storage, BoxId id) {
  if (is_dirty()) co_return std::unexpected(dirty_err());
  auto mf = boxes_.lock();
  auto map = co_await mf;
  if (auto it = map->find(id); it != map->end()) co_return it->second;
  auto gf = with_list(*this, storage, [&](CLooseList& h) { return h.get(id); });
  auto got = co_await gf;
  const std::optional<BoxInfoPiece> rec = ORB_CO_TRY(std::move(got));
  if (!rec) co_return std::unexpected(DBErr::value_not_found("id not found when get box"));
  BoxParts parts = ORB_CO_TRY(storage.parts_of(rec->first_index));
  BoxRef box = DBBox::create(std::move(parts), id, rec->len, rec->data_type, page_size());
  map->emplace(id, box);
  co_return box;
}

orblib::Future<DBResult<BoxRef>> ORBDBWith::insert_box_record(const DBStorageSingle& storage,
                                                              BoxParts parts, uint64_t len,
                                                              DBBoxDataType type) {
  const BoxInfoPiece rec{parts.first_index(), len, type};
  auto inf = with_list(*this, storage, [&](CLooseList& h) { return h.insert(rec); });
  auto inserted = co_await inf;
  const BoxId id = ORB_CO_TRY(std::move(inserted));
  co_return DBBox::create(std::move(parts), id, len, type, page_size());
}

orblib::Future<DBResult<BoxRef>> ORBDBWith::create_box_record(DBStorageSingle& storage,
                                                              uint64_t len) {
  if (is_dirty()) co_return std::unexpected(dirty_err());
  DBResult<BoxRef> out;
  {
    auto mf = boxes_.lock();
    auto map = co_await mf;
    auto parts = storage.alloc(len);
    if (!parts) {
      out = std::unexpected(std::move(parts).error());
    } else {
      auto inf = insert_box_record(storage, std::move(*parts), len, DBBoxDataType::None);
      out = co_await inf;
      if (out) map->emplace((*out)->state.get_mut_unlocked().id, *out);
    }
  }
  if (!out) set_dirty();
  co_return out;
}

orblib::Future<DBResult<void>> ORBDBWith::write_box_record(const DBStorageSingle& storage,
                                                           const DBBoxState& box) {
  if (box.id == kNoBoxId) co_return DBResult<void>{};
  auto wf = with_list(*this, storage, [&](CLooseList& h) -> DBResult<void> {
    const BoxInfoPiece rec = ORB_TRY(box_info_from(box));
    return h.write_record(box.id, rec);
  });
  DBResult<void> r = co_await wf;
  if (!r) set_dirty();
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::resize_box_storage(DBStorageSingle& storage,
                                                             DBBoxState& box, uint64_t new_len) {
  if (is_dirty()) co_return std::unexpected(dirty_err());
  DBResult<void> r = [&]() -> DBResult<void> {
    const BoxParts& parts = *ORB_TRY(box.parts_or_err());
    if (!(settings_.options.keep_space && parts.capacity() >= new_len)) {
      box.parts = ORB_TRY(storage.resize(parts, new_len));
    }
    box.stored_len = box.id == kNoBoxId ? box.parts->capacity() : new_len;
    return {};
  }();
  if (r) {
    auto wf = write_box_record(storage, box);
    r = co_await wf;
  }
  if (!r) set_dirty();
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::set_box_type(const DBStorageSingle& storage,
                                                       DBBoxState& box, uint16_t type) {
  if (is_dirty()) co_return std::unexpected(dirty_err());
  box.stored_type = type;
  auto wf = write_box_record(storage, box);
  auto r = co_await wf;
  if (!r) set_dirty();
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::refresh_box_parts(const DBStorageSingle& storage,
                                                            std::span<const MovedChunk> moved) {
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
    auto mf = boxes_.lock();
    auto map = co_await mf;
    for (auto& [id, box] : *map) {
      auto bf = box->state.lock();
      auto s = co_await bf;
      if (holds_moved(s->parts)) s->parts = ORB_CO_TRY(storage.parts_of(s->parts->first_index()));
    }
  }
  auto lf = list_.lock();
  auto list = co_await lf;
  if (holds_moved(list->box.parts)) {
    list->box.parts = ORB_CO_TRY(storage.parts_of(list->box.parts->first_index()));
  }
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> ORBDBWith::remove_box_now(DBStorageSingle& storage, BoxMap& map,
                                                         BoxRef box) {
  const BoxId id = box->state.get_mut_unlocked().id;
  const size_t erased = map.erase(id);
  ORB_ASSERT(erased == 1, "a removed box is missing from the box map");
  auto bf = box->state.lock();
  auto s = co_await bf;
  if (s->cache_flags & kCacheRemoved) {
    co_return std::unexpected(DBErr::logic_err("Duplicated rm on box"));
  }
  s->cache_flags |= kCacheRemoved;
  {
    auto cf = cache_.lock();
    auto cache = co_await cf;
    if (s->cache_flags & kCacheInCache) {
      cache->changed_boxes.erase(id);
      cache->cached_page_bytes -= page_size() * s->cached_pages.len();
    }
    const BoxParts& parts = *ORB_CO_TRY(s->parts_or_err());
    cache->released_bytes += parts.capacity();
  }
  if (is_dirty()) co_return std::unexpected(dirty_err());
  auto rf = with_list(*this, storage, [&](CLooseList& h) -> DBResult<void> {
    const std::optional<BoxInfoPiece> rec = ORB_TRY(h.get(id));
    if (!rec) return std::unexpected(DBErr::res_occupied("Cannot remove unexist box"));
    ORB_TRY(h.remove(id));
    if (s->ctx_flags & kCtxLocked) {
      return std::unexpected(DBErr::res_occupied("Cannot remove locked box"));
    }
    s->pending.release();
    s->parts.reset();
    return storage.release_chain(rec->first_index);
  });
  DBResult<void> r = co_await rf;
  if (!r) set_dirty();
  co_return r;
}

orblib::Future<DBResult<void>> ORBDBWith::apply_ctx(DBContextWriteView& view, bool release) {
  ORB_ASSERT(view.has_guard(), "apply of a context view without the write lock");
  DBStorageSingle& storage = view.storage();
  auto& boxes = view.ctx().state_.boxes;
  DBResult<void> r;
  {
    auto mf = boxes_.lock();
    auto map = co_await mf;
    std::vector<size_t> removed;
    for (size_t i = 0; i < boxes.len() && r; ++i) {
      const BoxId id = boxes[i];
      auto it = map->find(id);
      ORB_ASSERT(it != map->end(), "a context's box is missing from the box map");
      const BoxRef box = it->second;
      auto bf = box->state.lock();
      auto s = co_await bf;
      if (release) s->ctx_flags &= ~kCtxLocked;
      if (s->ctx_flags & kCtxRemove) {
        s->ctx_flags &= ~kCtxLocked;
        s.unlock();
        auto rf = remove_box_now(storage, *map, box);
        r = co_await rf;
        removed.push_back(i);
        continue;
      }
      if (s->ctx_flags & kCtxCreated) s->ctx_flags &= ~(kCtxRemove | kCtxCreated);
      if (s->ctx_flags & kCtxPendingType) {
        auto cf = cache_.lock();
        auto cache = co_await cf;
        cache->track_box(*s);
        s->cache_flags |= kCacheRecordChanged;
        if (is_direct_access(s->cache_type) && !is_direct_access(s->pending_type)) {
          s->cache_len = s->stored_len;
        }
        s->cache_type = s->pending_type;
        s->ctx_flags &= ~kCtxPendingType;
      }
      if (is_direct_access(s->committed_type())) {
        s->pending_len = s->stored_len;
      } else {
        const bool len_changed = s->pending_len != s->committed_len();
        if (len_changed || !s->pending.empty()) {
          auto cf = cache_.lock();
          auto cache = co_await cf;
          cache->track_box(*s);
          if (len_changed) s->cache_len = s->pending_len;
          const uint64_t page = page_size();
          if (s->cached_pages.empty()) {
            // Nothing cached yet: the pending pages become the cached ones as they are.
            cache->cached_page_bytes += page * s->pending.len();
            std::swap(s->pending, s->cached_pages);
          } else {
            s->pending.for_each([&](uint64_t start, std::span<const uint8_t> bytes) {
              auto [cached, created] = s->cached_pages.get_or_insert(start);
              if (created) cache->cached_page_bytes += page;
              std::copy(bytes.begin(), bytes.end(), cached.begin());
            });
          }
          s->pending.clear();
        }
      }
      s->applied_len = s->pending_len;
    }
    if (r) {
      for (auto k = removed.rbegin(); k != removed.rend(); ++k) {
        boxes[*k] = boxes[boxes.len() - 1];
        (void)boxes.pop();
      }
    }
  }
  if (r) {
    uint64_t released, cached;
    {
      auto cf = cache_.lock();
      auto cache = co_await cf;
      released = cache->released_bytes;
      cached = cache->cached_page_bytes;
    }
    const uint64_t limit = settings_.options.cache_size_limit;
    if (released >= limit / 2 || 2 * cached >= limit) {
      auto sf = sync(storage);
      r = co_await sf;
    }
  }
  if (!r) set_dirty();
  co_return r;
}

}  // namespace orbdb
