#include "orbdb/db_context/context.h"

#include "orblib/common/try.h"

namespace orbdb {

namespace {

DBResult<void> check_range(uint64_t len, uint64_t pos, size_t n) {
  if (pos > len || n > len - pos) return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  return {};
}

}  // namespace

orblib::Future<DBContext> DBContext::lock(std::shared_ptr<ORBDBWith> db) {
  auto lf = db->lock().read();
  auto g = co_await lf;
  co_return DBContext(std::move(db), std::optional<DBLock::Read>(std::move(g)));
}

orblib::Future<DBContext> DBContext::lock_direct(std::shared_ptr<ORBDBWith> db) {
  auto lf = db->lock().write();
  auto g = co_await lf;
  co_return DBContext(std::move(db), std::optional<DBLock::Write>(std::move(g)));
}

const DBState& DBContext::state() const {
  if (write_) return **write_;
  ORB_ASSERT(read_.has_value(), "storage access through a context without the lock");
  return **read_;
}

DBState& DBContext::state_mut() {
  ORB_ASSERT(write_.has_value(), "a change through a context locked for reading");
  return **write_;
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::get_box(BoxId id) {
  co_return db_->get_box(state(), id);
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::get_box_direct(BoxId id) {
  auto r = db_->get_box(state(), id);
  if (r) kept_.push_back(*r);
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::create_box_direct(uint64_t len) {
  auto r = db_->create_box_record(state_mut(), len);
  if (r) kept_.push_back(*r);
  co_return r;
}

orblib::Future<DBResult<void>> DBContext::read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                   std::span<uint8_t> buf) {
  const DBState& st = state();
  const DBBoxState& s = st.box(box);
  const BoxParts& p = *ORB_CO_TRY(s.parts_or_err());
  ORB_CO_TRY(check_range(std::min(s.stored_len, p.capacity()), pos, buf.size()));
  co_return st.storage.read(p, pos, buf);
}

orblib::Future<DBResult<void>> DBContext::write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                    std::span<const uint8_t> data) {
  DBState& st = state_mut();
  const DBBoxState& s = st.box(box);
  const BoxParts& p = *ORB_CO_TRY(s.parts_or_err());
  ORB_CO_TRY(check_range(std::min(s.stored_len, p.capacity()), pos, data.size()));
  st.storage.write(p, pos, data);
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContext::set_box_len(const std::shared_ptr<DBBox>& box,
                                                      uint64_t len) {
  DBState& st = state_mut();
  DBBoxState& s = st.box(box);
  const BoxParts& p = *ORB_CO_TRY(s.parts_or_err());
  if (len > p.capacity()) {
    auto grown = st.storage.resize(p, s.stored_len, len);
    if (!grown) {
      // Refused before anything changed (too large, or the file cannot grow).
      co_return std::unexpected(std::move(grown).error());
    }
    s.parts = std::move(*grown);
  } else if (len > s.stored_len) {
    st.storage.zero(p, s.stored_len, len);
  }
  s.stored_len = len;
  co_return db_->write_box_record(st, s);
}

orblib::Future<DBResult<void>> DBContext::set_box_type(const std::shared_ptr<DBBox>& box,
                                                       DBBoxDataType type) {
  DBState& st = state_mut();
  co_return db_->set_box_type(st, st.box(box), static_cast<uint16_t>(type));
}

orblib::Future<DBResult<void>> DBContext::read_committed(const std::shared_ptr<DBBox>& box,
                                                         uint64_t pos, std::span<uint8_t> buf) {
  const DBState& st = state();
  const DBBoxState& s = st.box(box);
  ORB_CO_TRY(check_range(s.committed_len(), pos, buf.size()));
  co_return DBCacheWrite::read_committed(s, st.storage, pos, buf);
}

}  // namespace orbdb
