#include "orbdb/db_collections/db_collection_common/db_collection_common.h"

#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb::db_collection_common {

template <BoxContext C>
orblib::Future<DBResult<void>> init_box_type(C& ctx, const std::shared_ptr<DBBox>& box,
                                             CollectionKind kind) {
  auto tf = db_box::data_type(box, ctx);
  const DBBoxDataType current = co_await tf;
  const DBBoxDataType wanted = kind.box_data_type();
  if (box_data_type_is_empty(current)) {
    auto sf = ctx.set_box_type(box, wanted);
    auto r = co_await sf;
    co_return r;
  }
  if (box_type_compat(wanted).contains(current)) co_return DBResult<void>{};
  co_return std::unexpected(DBErr::box_already_inited(current, wanted));
}

template <BoxContext C>
orblib::Future<bool> check_box_type(C& ctx, const std::shared_ptr<DBBox>& box,
                                    CollectionKind kind) {
  auto tf = db_box::data_type(box, ctx);
  const DBBoxDataType current = co_await tf;
  const DBBoxDataType wanted = kind.box_data_type();
  co_return current == wanted || box_type_compat(wanted).contains(current);
}

template orblib::Future<bool> check_box_type<DBContext>(DBContext&, const std::shared_ptr<DBBox>&,
                                                        CollectionKind);
template orblib::Future<bool> check_box_type<DBContextWriteView>(DBContextWriteView&,
                                                                 const std::shared_ptr<DBBox>&,
                                                                 CollectionKind);
template orblib::Future<DBResult<void>> init_box_type<DBContext>(DBContext&,
                                                                 const std::shared_ptr<DBBox>&,
                                                                 CollectionKind);
template orblib::Future<DBResult<void>> init_box_type<DBContextWriteView>(
    DBContextWriteView&, const std::shared_ptr<DBBox>&, CollectionKind);

}  // namespace orbdb::db_collection_common
