/*
 * Resolves a schema path to an item, then lets the type of the item's box decide whether a bytes
 * list is created there or the stored one is loaded. The overload without a schema looks up the
 * root schema and delegates to the other.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_schema/db_schema.h"
#include "orblib/common/try.h"

namespace orbdb {

orblib::Future<DBResult<BytesListCore>> BytesListLoose::open(DBContextWriteView& ctx, DBPath path,
                                                             BytesListCfg cfg) {
  const DBSchema root = ORB_CO_TRY(DBSchema::root(ctx.db()));
  auto of = open(ctx, root, path, cfg);
  auto r = co_await of;
  co_return r;
}

orblib::Future<DBResult<BytesListCore>> BytesListLoose::open(DBContextWriteView& ctx,
                                                             DBSchema schema, DBPath path,
                                                             BytesListCfg cfg) {
  auto gf = schema.get_or_create_item(ctx, path);
  auto item = co_await gf;
  if (!item) co_return std::unexpected(std::move(item).error());
  // The box's type tells: nothing has claimed a new item's box yet.
  auto tf = db_box::data_type(item->box, ctx);
  const DBBoxDataType type = co_await tf;
  if (type == DBBoxDataType::SchemaNone) {
    // cfg takes effect only here; a box with any other type goes to load, which isn't given cfg,
    // so a caller's differing settings are not compared at this level.
    auto cf = create(ctx, item->box, cfg);
    auto r = co_await cf;
    co_return r;
  }
  auto lf = load(ctx, item->box);
  auto r = co_await lf;
  co_return r;
}

}  // namespace orbdb
