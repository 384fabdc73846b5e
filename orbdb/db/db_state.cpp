#include "orbdb/db/db_state.h"

#include "orblib/common/fatal.h"
#include "orblib/task/task.h"

namespace orbdb {

DBState& DBLock::Write::get() const {
  ORB_ASSERT(state_.has_value(), "database state reached while a sync has given it away");
  return ***state_;
}

orblib::Future<DBLock::Write> DBLock::write() {
  auto wf = writers_.lock();
  auto writers = co_await wf;
  auto sf = state_.write();
  auto state = co_await sf;
  co_return Write(this, std::move(writers), std::move(state));
}

orblib::Future<DBLock::Read> DBLock::read() {
  auto rf = state_.read();
  auto g = co_await rf;
  co_return Read(std::move(g));
}

orblib::Future<DBResult<void>> DBLock::Write::sync_unit() {
  StorageIo& io = get().storage.unit();
  const auto kind = io.begin_sync();
  if (!kind) co_return std::unexpected(kind.error());
  StorageUnit* unit = &io.unit();
  // Readers may come in: nothing changes the state until the sync has returned.
  state_.reset();
  auto job = orblib::task::spawn_blocking([unit, k = *kind] { return unit->sync(k); });
  DBResult<void> r = co_await job;
  auto back = lock_->state_.write();
  auto g = co_await back;
  state_.emplace(std::move(g));
  co_return io.end_sync(*kind, std::move(r));
}

}  // namespace orbdb
