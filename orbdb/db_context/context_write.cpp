#include "orbdb/db_context/context_write.h"

#include <algorithm>
#include <cstring>

#include "orblib/common/num_cast.h"
#include "orblib/common/try.h"
#include "orblib/task/task.h"

namespace orbdb {

namespace {

DBErr conflict() {
  return DBErr::res_occupied("Conflict write on box data");
}

DBErr invalid_range() {
  return DBErr(DBErr::Kind::InvalidRange);
}

bool in_range(uint64_t pos, uint64_t n, uint64_t len) {
  return pos <= len && n <= len - pos;
}

}  // namespace

orblib::Future<DBContextWrite> ORBDBWith::new_write_ctx() {
  auto lf = ctx_ids_.lock();
  auto ids = co_await lf;
  ContextId id;
  do {
    id = ++ids->last;
  } while (id == kNoContext || !ids->used.insert(id).second);
  co_return DBContextWrite(shared_from_this(), id);
}

DBContextWrite::DBContextWrite(std::shared_ptr<ORBDBWith> db, ContextId id) : db_(std::move(db)) {
  state_.id = id;
}

DBContextWrite::~DBContextWrite() {
  if (db_ && !state_.done) {
    (void)orblib::task::spawn(abort(std::move(db_), std::move(state_)));
  }
}

orblib::Future<DBContextWriteView> DBContextWrite::lock() {
  auto fut = db_->lock().write();
  auto g = co_await fut;
  co_return DBContextWriteView(*this, std::optional<DBContextWriteView::Guard>(std::move(g)));
}

orblib::Future<DBResult<void>> DBContextWrite::commit() {
  if (poisoned_) co_return std::unexpected(DBErr::logic_err(kPoisonedText));
  if (!state_.boxes.is_empty()) {
    DBResult<void> r;
    {
      auto lf = lock();
      DBContextWriteView view = co_await lf;
      auto af = db_->apply_ctx(view.guard(), state_, true);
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
    auto wf = db->lock().write();
    auto w = co_await wf;
    DBState& state = *w;
    for (BoxId id : st.boxes) {
      BoxRef box;
      {
        auto map = state.boxes.lock();
        auto it = map->find(id);
        ORB_ASSERT(it != map->end(), "a context's box is missing from the box map");
        box = it->second;
      }
      DBBoxState& s = state.box(box);
      const uint8_t flags = s.ctx_flags;
      s.ctx_flags = 0;
      if (flags & kCtxCreated) {
        result = db->remove_box_now(state, box);
        if (!result) break;
        continue;
      }
      discard_pending(s.pending);
      // Nothing of the aborted context may reach the next owner.
      s.pending_len = s.committed_len();
      s.pending_type = s.committed_type();
    }
    {
      auto map = state.boxes.lock();
      for (BoxId id : st.boxes) {
        auto it = map->find(id);
        if (it != map->end()) state.box(it->second).owner = kNoContext;
      }
    }
    st.boxes.clear();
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

DBState& DBContextWriteView::state() {
  return *guard();
}

DBContextWriteView::Guard& DBContextWriteView::guard() {
  ORB_ASSERT(guard_.has_value(), "box access through a context view without the write lock");
  return *guard_;
}

orblib::Future<void> DBContextWriteView::ensure_lock() {
  if (guard_) co_return;
  auto lf = db().lock().write();
  auto g = co_await lf;
  guard_.emplace(std::move(g));
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContextWriteView::get_box(BoxId id) {
  co_return db().get_box(state(), id);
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

uint64_t DBContextWriteView::view_len(const DBBoxState& s) const {
  return s.held_by(ctx_->state_.id) ? s.pending_len : s.committed_len();
}

orblib::Future<uint64_t> DBContextWriteView::box_view(const std::shared_ptr<DBBox>& box) {
  co_return view_len(state().box(box));
}

orblib::Future<DBResult<void>> DBContextWriteView::read_box(const std::shared_ptr<DBBox>& box,
                                                            uint64_t pos, std::span<uint8_t> buf) {
  DBState& st = state();
  const DBStorageSingle& sm = st.storage;
  const DBBoxState& s = st.box(box);
  const BoxParts& p = *ORB_CO_TRY(s.parts_or_err());
  if (is_direct_access(s.committed_type())) {
    // Written straight to storage: its stored length is its length.
    if (!in_range(pos, buf.size(), std::min(s.stored_len, p.capacity()))) {
      co_return std::unexpected(invalid_range());
    }
    co_return sm.read(p, pos, buf);
  }
  if (!in_range(pos, buf.size(), view_len(s))) co_return std::unexpected(invalid_range());
  if (!s.held_by(ctx_->state_.id) || s.pending.empty()) {
    co_return DBCacheWrite::read_committed(s, sm, pos, buf);
  }
  DBResult<void> r;
  (void)for_each_page_piece(s.pending.page_size(), pos, buf.size(),
                            [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
                              if (!r) return;
                              auto out =
                                  buf.subspan(static_cast<size_t>(done), static_cast<size_t>(n));
                              if (auto page = s.pending.get(start)) {
                                std::memcpy(out.data(), page->data() + off, out.size());
                              } else {
                                r = DBCacheWrite::read_committed(s, sm, start + off, out);
                              }
                            });
  co_return r;
}

namespace {

// A new pending page at `start` takes the committed bytes below `limit`; the rest is zeros
// (a reused slot holds another page's bytes).
DBResult<void> fill_pending(const DBBoxState& s, const DBStorageSingle& sm, uint64_t start,
                            uint64_t limit, std::span<uint8_t> page) {
  std::fill(page.begin(), page.end(), uint8_t{0});
  if (start >= limit) return {};
  return DBCacheWrite::read_committed(
      s, sm, start,
      page.first(static_cast<size_t>(std::min<uint64_t>(page.size(), limit - start))));
}

}  // namespace

orblib::Future<DBResult<void>> DBContextWriteView::write_box(const std::shared_ptr<DBBox>& box,
                                                             uint64_t pos,
                                                             std::span<const uint8_t> data) {
  DBState& st = state();
  const DBStorageSingle& sm = st.storage;
  DBBoxState& s = st.box(box);
  ORB_CO_TRY(s.parts_or_err());
  if (!in_range(pos, data.size(), view_len(s))) co_return std::unexpected(invalid_range());
  ORB_CO_TRY(take_write_lock(s));
  const uint64_t page_size = s.pending.page_size();
  // What lies at or past the pending length reads as zeros, whatever is committed there.
  const uint64_t limit = std::min(s.committed_len(), s.pending_len);
  if (s.pending.empty() && !data.empty()) {
    // The first write of this context to the box: room for the pages it covers at once.
    s.pending.reserve((pos + data.size() - 1) / page_size - pos / page_size + 1);
  }
  DBResult<void> r;
  (void)for_each_page_piece(
      page_size, pos, data.size(), [&](uint64_t start, uint64_t off, uint64_t done, uint64_t n) {
        if (!r) return;
        auto [page, created] = s.pending.get_or_insert(start);
        if (created && !(off == 0 && n == page_size)) r = fill_pending(s, sm, start, limit, page);
        std::memcpy(page.data() + off, data.data() + done, static_cast<size_t>(n));
      });
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::set_box_len(const std::shared_ptr<DBBox>& box,
                                                               uint64_t len) {
  DBState& st = state();
  DBBoxState& s = st.box(box);
  if (len > DBStorageSingle::kMaxBoxLen) {
    co_return std::unexpected(DBErr::invalid_param("box length too large"));
  }
  ORB_CO_TRY(take_write_lock(s));
  const uint64_t old = s.pending_len;
  const uint64_t page = s.pending.page_size();
  s.pending_len = len;
  if (len < old) {
    // Both lengths are at most kMaxBoxLen, so rounding up cannot overflow.
    const uint64_t from = *orblib::round_up_pow2(len, page);
    const uint64_t to = *orblib::round_up_pow2(old, page);
    if (!s.pending.empty() && from < to) {
      const uint64_t positions = (to - from) / page;
      if (s.pending.len() / 8 < positions) {
        std::vector<uint64_t> drop;
        s.pending.for_each([&](uint64_t start, std::span<const uint8_t>) {
          if (start >= from) drop.push_back(start);
        });
        for (uint64_t start : drop) s.pending.remove(start);
      } else {
        for (uint64_t start = from; start < to; start += page) s.pending.remove(start);
      }
    }
    // The page that holds the new end stays; its bytes past the end are cleared, so a later
    // growth shows zeros there.
    if (auto end_page = s.pending.get(len & ~(page - 1))) {
      std::fill(end_page->begin() + static_cast<ptrdiff_t>(len & (page - 1)), end_page->end(),
                uint8_t{0});
    }
    co_return DBResult<void>{};
  }
  // Growing back over committed bytes that this context cut off: they read as zeros, kept as
  // pending zero pages.
  const uint64_t committed = s.committed_len();
  const uint64_t zero_to = std::min(len, committed);
  if (old >= zero_to) co_return DBResult<void>{};
  const DBStorageSingle& sm = st.storage;
  DBResult<void> r;
  (void)for_each_page_piece(
      page, old, zero_to - old, [&](uint64_t start, uint64_t off, uint64_t, uint64_t n) {
        if (!r) return;
        auto [p, created] = s.pending.get_or_insert(start);
        if (created) r = fill_pending(s, sm, start, old, p);
        std::fill_n(p.begin() + static_cast<ptrdiff_t>(off), static_cast<size_t>(n), uint8_t{0});
      });
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::set_box_type(const std::shared_ptr<DBBox>& box,
                                                                DBBoxDataType type) {
  DBBoxState& s = state().box(box);
  ORB_CO_TRY(take_write_lock(s));
  const auto t = static_cast<uint16_t>(type);
  if (is_direct_access(s.pending_type) && is_direct_access(t)) s.pending_len = s.stored_len;
  s.pending_type = t;
  s.ctx_flags |= kCtxPendingType;
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContextWriteView::remove_box(BoxId id) {
  DBState& st = state();
  const BoxRef box = ORB_CO_TRY(db().get_box(st, id));
  DBBoxState& s = st.box(box);
  ORB_CO_TRY(take_write_lock(s));
  s.ctx_flags |= kCtxRemove;
  co_return DBResult<void>{};
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContextWriteView::create_box(uint64_t len) {
  DBState& st = state();
  const BoxRef box = ORB_CO_TRY(db().create_box_record(st, len));
  DBBoxState& s = st.box(box);
  st.cache.track_box(s);
  s.cache_flags |= kCacheCreated;
  ORB_CO_TRY(take_write_lock(s));
  s.ctx_flags |= kCtxCreated;
  co_return box;
}

orblib::Future<DBResult<void>> DBContextWriteView::apply() {
  ORB_ASSERT(guard_.has_value(), "apply through a context view without the write lock");
  if (ctx_->poisoned_) co_return std::unexpected(DBErr::logic_err(kPoisonedText));
  auto af = db().apply_ctx(*guard_, ctx_->state_, false);
  auto r = co_await af;
  co_return r;
}

orblib::Future<DBResult<void>> DBContextWriteView::apply_and_sync() {
  ORB_ASSERT(guard_.has_value(), "apply through a context view without the write lock");
  if (ctx_->poisoned_) co_return std::unexpected(DBErr::logic_err(kPoisonedText));
  // One flush: the apply's own cache-limit sync would come just before this one.
  auto af = db().apply_ctx(*guard_, ctx_->state_, false, /*sync_follows=*/true);
  auto r = co_await af;
  ORB_CO_TRY(std::move(r));
  auto sf = db().sync(guard());
  auto done = co_await sf;
  co_return done;
}

}  // namespace orbdb
