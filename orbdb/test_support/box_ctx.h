// One locked context of either kind, driven step by step from a test thread, so that a test
// can run the same body through a write context and through the plain context.
#pragma once

#include <cstdint>
#include <optional>

#include "orbdb/db/db.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/task/block_on.h"

namespace orbdb::test_support {

// A write context holding the database write lock; commits when dropped.
class WriteBoxCtx {
 public:
  using Ctx = DBContextWriteView;
  explicit WriteBoxCtx(const DBRef& db)
      : ctx_(orblib::block_on(db->new_write_ctx())), view_(orblib::block_on(ctx_.lock())) {}
  ~WriteBoxCtx() {
    if (view_) (void)commit();
  }
  Ctx& ctx() { return *view_; }
  BoxRef create_box(uint64_t len) { return orblib::block_on(view_->create_box(len)).value(); }
  // Applies everything and gives the write lock and every box lock back.
  DBResult<void> commit() {
    view_.reset();
    return orblib::block_on(ctx_.commit());
  }

 private:
  DBContextWrite ctx_;
  std::optional<DBContextWriteView> view_;
};

// The plain context, locked for direct access: it works straight on storage.
class PlainBoxCtx {
 public:
  using Ctx = DBContext;
  explicit PlainBoxCtx(const DBRef& db) : ctx_(orblib::block_on(DBContext::lock_direct(db))) {}
  Ctx& ctx() { return ctx_; }
  BoxRef create_box(uint64_t len) { return orblib::block_on(ctx_.create_box_direct(len)).value(); }

 private:
  DBContext ctx_;
};

}  // namespace orbdb::test_support
