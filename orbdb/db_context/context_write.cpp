#include "orbdb/db_context/context_write.h"

#include <algorithm>
#include <cstring>

#include "orbdb/db/db.h"
#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/task/task.h"

namespace orbdb {

namespace {

DBErr conflict() {
  return DBErr::res_occupied("Conflict write on box data");
}

// Drops a context's pending pages; a big buffer is given back rather than kept.
void discard_pending(BoxPageStore& pending) {
  if (pending.buffer_pages() < 8) {
    if (!pending.empty()) pending.clear();
  } else {
    pending.release();
  }
}

}  // namespace

DBContextWrite::DBContextWrite(std::shared_ptr<ORBDBWith> db, ContextId id) : db_(std::move(db)) {
  state_.id = id;
}

DBContextWrite::~DBContextWrite() {
  if (db_ && !state_.done) {
    (void)orblib::task::spawn(abort(std::move(db_), std::move(state_)));
  }
}

orblib::Future<DBContextWriteView> DBContextWrite::lock() {
  auto fut = db_->write_lock().lock();
  auto g = co_await fut;
  co_return DBContextWriteView(*this, std::optional<DBContextWriteView::Guard>(std::move(g)));
}

orblib::Future<DBResult<void>> DBContextWrite::commit() {
  if (!state_.boxes.is_empty()) {
    DBResult<void> r;
    {
      auto lf = lock();
      DBContextWriteView view = co_await lf;
      auto af = db_->apply_ctx(view, true);
      r = co_await af;
    }
    // A failed apply leaves done unset: the abort task undoes the rest.
    if (!r) co_return r;
  }
  db_->note_write_activity();
  {
    auto lf = db_->ctx_ids().lock();
    auto ids = co_await lf;
    ids->used.erase(state_.id);
  }
  state_.done = true;
  co_return DBResult<void>{};
}

orblib::Future<void> DBContextWrite::abort(std::shared_ptr<ORBDBWith> db, DBContextWriteState st) {
  DBResult<void> result;
  if (!st.boxes.is_empty()) {
    auto wf = db->write_lock().lock();
    auto wg = co_await wf;
    {
      auto mf = db->box_map().lock();
      auto map = co_await mf;
      for (BoxId id : st.boxes) {
        auto it = map->find(id);
        ORB_ASSERT(it != map->end(), "a context's box is missing from the box map");
        const BoxRef box = it->second;
        uint8_t flags;
        {
          auto bf = box->state.lock();
          auto s = co_await bf;
          flags = s->ctx_flags;
          s->ctx_flags = 0;
          if (!(flags & kCtxCreated)) {
            discard_pending(s->pending);
            // Nothing of the aborted context may reach the next owner.
            s->pending_len = s->committed_len();
            s->pending_type = s->committed_type();
          }
        }
        if (flags & kCtxCreated) {
          auto rf = db->remove_box_now(*wg, *map, box);
          result = co_await rf;
          if (!result) break;
        }
      }
    }
    {
      auto mf = db->box_map().lock();
      auto map = co_await mf;
      for (BoxId id : st.boxes) {
        auto it = map->find(id);
        if (it == map->end()) continue;
        const BoxRef box = it->second;
        auto bf = box->state.lock();
        auto s = co_await bf;
        s->owner = kNoContext;
      }
      st.boxes.clear();
    }
  }
  if (!result) db->set_dirty();
  db->note_write_activity();
  {
    auto lf = db->ctx_ids().lock();
    auto ids = co_await lf;
    ids->used.erase(st.id);
  }
  st.done = true;
}

DBStorageSingle& DBContextWriteView::storage() {
  ORB_ASSERT(guard_.has_value(), "box access through a context view without the write lock");
  return guard_->get();
}

orblib::Future<void> DBContextWriteView::ensure_lock() {
  if (guard_) co_return;
  auto lf = db().write_lock().lock();
  auto g = co_await lf;
  guard_.emplace(std::move(g));
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContextWriteView::get_box(BoxId id) {
  auto gf = db().get_box(storage(), id);
  auto r = co_await gf;
  co_return r;
}

DBResult<void> DBContextWriteView::take_write_lock(DBBoxState& s) {
  if (!(s.ctx_flags & kCtxLocked)) {
    s.ctx_flags |= kCtxLocked;
    s.owner = ctx_->state_.id;
    ctx_->state_.boxes.push(s.id);
    return {};
  }
  if (s.owner == ctx_->state_.id) return {};
  return std::unexpected(conflict());
}

orblib::Future<uint64_t> DBContextWriteView::box_view(const std::shared_ptr<DBBox>& box) {
  auto bf = box->state.lock();
  auto s = co_await bf;
  if (s->held_by(ctx_->state_.id)) co_return s->pending_len;
  ORB_ASSERT(guard_.has_value(), "committed length asked without the write lock");
  co_return s->committed_len();
}

orblib::Future<DBResult<void>> DBContextWriteView::read_box(const std::shared_ptr<DBBox>& box,
                                                            uint64_t pos, std::span<uint8_t> buf) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  if (is_direct_access(s->committed_type())) {
    const BoxParts& p = *ORB_CO_TRY(s->parts_or_err());
    if (pos < p.capacity()) {
      sm.read(p, pos,
              buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), p.capacity() - pos))));
    }
    co_return DBResult<void>{};
  }
  if (!s->held_by(ctx_->state_.id) || s->pending.empty()) {
    co_return DBCacheWrite::read_committed(*s, sm, pos, buf);
  }
  DBResult<void> r;
  for_each_page_piece(s->pending.page_size(), pos, buf.size(),
                      [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
                        if (!r) return;
                        auto out = buf.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
                        if (auto page = s->pending.get(start)) {
                          std::memcpy(out.data(), page->data() + off, out.size());
                        } else {
                          r = DBCacheWrite::read_committed(*s, sm, start + off, out);
                        }
                      });
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::write_box(const std::shared_ptr<DBBox>& box,
                                                             uint64_t pos,
                                                             std::span<const uint8_t> data) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  ORB_CO_TRY(s->parts_or_err());
  ORB_CO_TRY(take_write_lock(*s));
  const uint64_t page_size = s->pending.page_size();
  const uint64_t committed = s->committed_len();
  if (s->pending.empty() && !data.empty()) {
    // The first write of this context to the box: room for the pages it covers at once.
    s->pending.reserve((pos + data.size() - 1) / page_size - pos / page_size + 1);
  }
  DBResult<void> r;
  for_each_page_piece(
      page_size, pos, data.size(), [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
        if (!r) return;
        auto [page, created] = s->pending.get_or_insert(start);
        if (created && !(off == 0 && n == page_size)) {
          // A reused slot holds another page's bytes: what the committed
          // data does not supply reads as zeros.
          std::fill(page.begin(), page.end(), uint8_t{0});
          if (start < committed) {
            r = DBCacheWrite::read_committed(
                *s, sm, start,
                page.first(static_cast<size_t>(std::min(page_size, committed - start))));
          }
        }
        std::memcpy(page.data() + off, data.data() + done, static_cast<size_t>(n));
      });
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::set_box_len(const std::shared_ptr<DBBox>& box,
                                                               uint64_t len) {
  auto bf = box->state.lock();
  auto s = co_await bf;
  ORB_CO_TRY(take_write_lock(*s));
  const uint64_t old = s->pending_len;
  s->pending_len = len;
  if (len >= old || s->pending.empty()) co_return DBResult<void>{};
  const uint64_t page = s->pending.page_size();
  // Pages that start at or past the new length go. Past the largest page start there is
  // nothing to drop, and an end that does not fit counts as the largest.
  const auto from_up = orblib::round_up_pow2(len, page);
  if (!from_up) co_return DBResult<void>{};
  const uint64_t from = *from_up;
  const uint64_t to = orblib::round_up_pow2(old, page).value_or(UINT64_MAX);
  if (from >= to) co_return DBResult<void>{};
  const uint64_t positions = (to - from) / page;
  if (s->pending.len() / 8 < positions) {
    std::vector<uint64_t> drop;
    s->pending.for_each([&](uint64_t start, std::span<const uint8_t>) {
      if (start >= from) drop.push_back(start);
    });
    for (uint64_t start : drop) s->pending.remove(start);
  } else {
    for (uint64_t start = from; start < to; start += page) s->pending.remove(start);
  }
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContextWriteView::set_box_type(const std::shared_ptr<DBBox>& box,
                                                                DBBoxDataType type) {
  auto bf = box->state.lock();
  auto s = co_await bf;
  ORB_CO_TRY(take_write_lock(*s));
  const auto t = static_cast<uint16_t>(type);
  if (is_direct_access(s->pending_type) && is_direct_access(t)) s->pending_len = s->stored_len;
  s->pending_type = t;
  s->ctx_flags |= kCtxPendingType;
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContextWriteView::remove_box(BoxId id) {
  auto gf = get_box(id);
  auto got = co_await gf;
  const BoxRef box = ORB_CO_TRY(std::move(got));
  auto bf = box->state.lock();
  auto s = co_await bf;
  ORB_CO_TRY(take_write_lock(*s));
  s->ctx_flags |= kCtxRemove;
  co_return DBResult<void>{};
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContextWriteView::create_box(uint64_t len) {
  ORBDBWith& d = db();
  DBStorageSingle& sm = storage();
  auto cf = d.create_box_record(sm, len);
  auto created = co_await cf;
  const BoxRef box = ORB_CO_TRY(std::move(created));
  {
    auto bf = box->state.lock();
    auto s = co_await bf;
    {
      auto wf = d.cache().lock();
      auto cache = co_await wf;
      cache->track_box(*s);
      s->cache_flags |= kCacheCreated;
    }
    ORB_CO_TRY(take_write_lock(*s));
    s->ctx_flags |= kCtxCreated;
  }
  co_return box;
}

orblib::Future<DBResult<void>> DBContextWriteView::apply() {
  ORB_ASSERT(guard_.has_value(), "apply through a context view without the write lock");
  auto af = db().apply_ctx(*this, false);
  auto r = co_await af;
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::apply_and_sync() {
  auto af = apply();
  auto r = co_await af;
  ORB_CO_TRY(std::move(r));
  auto sf = db().sync(storage());
  auto done = co_await sf;
  co_return done;
}

}  // namespace orbdb
