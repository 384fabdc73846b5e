#include "orbdb/db_context/context.h"

#include "orbdb/db/db.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {

DBResult<void> check_range(const BoxParts& parts, uint64_t pos, size_t n) {
  if (pos > parts.capacity() || n > parts.capacity() - pos) {
    return std::unexpected(DBErr(DBErr::Kind::InvalidRange));
  }
  return {};
}

}  // namespace

orblib::Future<DBContext> DBContext::lock(std::shared_ptr<ORBDBWith> db) {
  auto lf = db->write_lock().lock();
  auto g = co_await lf;
  co_return DBContext(std::move(db), std::optional<Guard>(std::move(g)));
}

DBStorageSingle& DBContext::storage() {
  ORB_ASSERT(guard_.has_value(), "storage access through a context without the write lock");
  return guard_->get();
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::get_box(BoxId id) {
  auto gf = db_->get_box(storage(), id);
  auto r = co_await gf;
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::get_box_direct(BoxId id) {
  auto gf = db_->get_box(storage(), id);
  auto r = co_await gf;
  if (r) kept_.push_back(*r);
  co_return r;
}

orblib::Future<DBResult<std::shared_ptr<DBBox>>> DBContext::create_box_direct(uint64_t len) {
  auto cf = db_->create_box_record(storage(), len);
  auto r = co_await cf;
  if (r) kept_.push_back(*r);
  co_return r;
}

orblib::Future<DBResult<void>> DBContext::read_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                   std::span<uint8_t> buf) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  const BoxParts& p = *ORB_CO_TRY(s->parts_or_err());
  ORB_CO_TRY(check_range(p, pos, buf.size()));
  sm.read(p, pos, buf);
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContext::write_box(const std::shared_ptr<DBBox>& box, uint64_t pos,
                                                    std::span<const uint8_t> data) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  const BoxParts& p = *ORB_CO_TRY(s->parts_or_err());
  ORB_CO_TRY(check_range(p, pos, data.size()));
  sm.write(p, pos, data);
  co_return DBResult<void>{};
}

orblib::Future<DBResult<void>> DBContext::set_box_len(const std::shared_ptr<DBBox>& box,
                                                      uint64_t len) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  const BoxParts& p = *ORB_CO_TRY(s->parts_or_err());
  DBResult<void> r;
  if (len > p.capacity()) {
    auto grown = sm.resize(p, len);
    if (!grown) {
      db_->set_dirty();
      co_return std::unexpected(std::move(grown).error());
    }
    s->parts = std::move(*grown);
  }
  s->stored_len = len;
  auto wf = db_->write_box_record(sm, *s);
  r = co_await wf;
  co_return r;
}

orblib::Future<DBResult<void>> DBContext::set_box_type(const std::shared_ptr<DBBox>& box,
                                                       DBBoxDataType type) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  auto tf = db_->set_box_type(sm, *s, static_cast<uint16_t>(type));
  auto r = co_await tf;
  co_return r;
}

orblib::Future<DBResult<void>> DBContext::read_committed(const std::shared_ptr<DBBox>& box,
                                                         uint64_t pos, std::span<uint8_t> buf) {
  DBStorageSingle& sm = storage();
  auto bf = box->state.lock();
  auto s = co_await bf;
  co_return DBCacheWrite::read_committed(*s, sm, pos, buf);
}

}  // namespace orbdb
