#include "orbdb/test_support/db_tx.h"

#include <chrono>
#include <thread>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/common/try.h"
#include "orblib/task/block_on.h"
#include "orblib/test_support/eventually.h"

namespace orbdb::test_support {

namespace {

orblib::Future<DBResult<void>> run_ops(DBContextWriteView& v, const std::vector<TxOp>& ops,
                                       std::vector<BoxId>& created) {
  for (const TxOp& op : ops) {
    if (op.kind == TxOp::Create) {
      auto cf = v.create_box(op.n);
      auto c = co_await cf;
      const BoxRef box = ORB_CO_TRY(std::move(c));
      created.push_back(box->id());
      if (!op.bytes.empty()) {
        auto wf = v.write_box(box, 0, op.bytes);
        auto w = co_await wf;
        ORB_CO_TRY(std::move(w));
      }
      continue;
    }
    if (op.kind == TxOp::Remove) {
      auto rf = v.remove_box(op.id);
      auto r = co_await rf;
      ORB_CO_TRY(std::move(r));
      continue;
    }
    auto gf = v.get_box(op.id);
    auto g = co_await gf;
    const BoxRef box = ORB_CO_TRY(std::move(g));
    DBResult<void> r;
    if (op.kind == TxOp::Write) {
      auto f = v.write_box(box, op.n, op.bytes);
      r = co_await f;
    } else if (op.kind == TxOp::SetLen) {
      auto f = v.set_box_len(box, op.n);
      r = co_await f;
    } else {
      auto f = v.set_box_type(box, op.type);
      r = co_await f;
    }
    ORB_CO_TRY(std::move(r));
  }
  co_return DBResult<void>{};
}

orblib::Future<DBResult<std::vector<BoxId>>> tx(DBRef db, std::vector<TxOp> ops, TxEnd end) {
  auto nf = db->new_write_ctx();
  DBContextWrite ctx = co_await nf;
  std::vector<BoxId> created;
  {
    auto lf = ctx.lock();
    DBContextWriteView v = co_await lf;
    auto of = run_ops(v, ops, created);
    auto r = co_await of;
    ORB_CO_TRY(std::move(r));
    if (end == TxEnd::ApplyAndSyncCommit) {
      auto af = v.apply_and_sync();
      auto a = co_await af;
      ORB_CO_TRY(std::move(a));
    } else if (end == TxEnd::ApplyDrop) {
      auto af = v.apply();
      auto a = co_await af;
      ORB_CO_TRY(std::move(a));
    }
  }
  if (end == TxEnd::Drop || end == TxEnd::ApplyDrop) co_return created;
  auto cf = ctx.commit();
  auto c = co_await cf;
  ORB_CO_TRY(std::move(c));
  co_return created;
}

orblib::Future<DBResult<std::vector<uint8_t>>> read(DBRef db, BoxId id) {
  auto nf = db->new_write_ctx();
  DBContextWrite ctx = co_await nf;
  std::vector<uint8_t> out;
  {
    auto lf = ctx.lock();
    DBContextWriteView v = co_await lf;
    auto gf = v.get_box(id);
    auto g = co_await gf;
    const BoxRef box = ORB_CO_TRY(std::move(g));
    auto lenf = v.box_view(box);
    const uint64_t len = co_await lenf;
    out.resize(static_cast<size_t>(len));
    auto rf = v.read_box(box, 0, out);
    auto r = co_await rf;
    ORB_CO_TRY(std::move(r));
  }
  auto cf = ctx.commit();
  auto c = co_await cf;
  ORB_CO_TRY(std::move(c));
  co_return out;
}

}  // namespace

DBResult<std::vector<BoxId>> run_tx(const DBRef& db, std::vector<TxOp> ops, TxEnd end) {
  return orblib::block_on(tx(db, std::move(ops), end));
}

DBResult<std::vector<uint8_t>> read_box(const DBRef& db, BoxId id) {
  return orblib::block_on(read(db, id));
}

void wait_contexts_done(const DBRef& db) {
  // The abort task releases the context id before it drops its database reference.
  (void)orblib::test_support::eventually(
      [&] { return db->ctx_ids().lock_blocking()->used.empty() && db.use_count() == 1; });
}

DBRef create_db(const std::string& path, DBOptions options) {
  auto r = orblib::block_on(ORBDBWith::create(options, path));
  if (!r) ORB_FATAL("create failed: {}", r.error());
  return *r;
}

DBRef load_db(const std::string& path, DBOptions options) {
  auto r = orblib::block_on(ORBDBWith::load(options, path));
  // A child that died with threads running may release its file lock a moment after it
  // has been reaped (the kernel closes the mapping's file late).
  for (int i = 0; i < 5000 && !r && r.error().kind() == DBErr::Kind::ResOccupied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = orblib::block_on(ORBDBWith::load(options, path));
  }
  if (!r) ORB_FATAL("load failed: {}", r.error());
  return *r;
}

DBResult<DBRef> create_on(std::unique_ptr<StorageUnit> unit, DBOptions options) {
  return orblib::block_on(ORBDBWith::create(options, std::move(unit)));
}

DBResult<DBRef> load_on(std::unique_ptr<StorageUnit> unit, DBOptions options) {
  return orblib::block_on(ORBDBWith::load(options, std::move(unit)));
}

DBRef mem_db(std::shared_ptr<std::vector<uint8_t>> bytes) {
  if (!bytes) bytes = std::make_shared<std::vector<uint8_t>>();
  auto r = create_on(std::make_unique<MemStorage>(bytes));
  if (!r) ORB_FATAL("create in memory failed: {}", r.error());
  return *r;
}

DBResult<DBRef> open_storage_on(std::unique_ptr<StorageUnit> unit, DBOptions options) {
  return orblib::block_on(ORBDBWith::open_storage(options, std::move(unit)));
}

DBLock::Write lock_now(const DBRef& db) {
  return orblib::block_on(db->lock().write());
}

uint64_t list_used(const DBRef& db) {
  auto w = lock_now(db);
  CachedLooseListReader lbox(w->list.box, w->storage, w->list.recorded_len);
  return CLooseList::load(lbox).value().info().used;
}

TxOp create_op(std::vector<uint8_t> bytes) {
  TxOp op;
  op.n = bytes.size();
  op.bytes = std::move(bytes);
  return op;
}

TxOp write_op(BoxId id, uint64_t pos, std::vector<uint8_t> bytes) {
  TxOp op;
  op.kind = TxOp::Write;
  op.id = id;
  op.n = pos;
  op.bytes = std::move(bytes);
  return op;
}

TxOp len_op(BoxId id, uint64_t len) {
  TxOp op;
  op.kind = TxOp::SetLen;
  op.id = id;
  op.n = len;
  return op;
}

TxOp type_op(BoxId id, DBBoxDataType type) {
  TxOp op;
  op.kind = TxOp::SetType;
  op.id = id;
  op.type = type;
  return op;
}

DBResult<DBBoxDataType> box_type(const DBRef& db, BoxId id) {
  auto w = lock_now(db);
  const BoxRef box = ORB_TRY(db->get_box(*w, id));
  return static_cast<DBBoxDataType>(w->box(box).committed_type());
}

TxOp remove_op(BoxId id) {
  TxOp op;
  op.kind = TxOp::Remove;
  op.id = id;
  return op;
}

std::vector<uint8_t> pattern(uint8_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace orbdb::test_support
