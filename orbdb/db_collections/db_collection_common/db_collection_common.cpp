#include "orbdb/db_collections/db_collection_common/db_collection_common.h"

#include <fmt/format.h>

#include "orbdb/db/db.h"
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

template <BoxContext C>
DBResult<void> claim_part(C& ctx, std::string_view what, const std::shared_ptr<DBBox>& owner,
                          collection_rw_lock::PartRole role, uint32_t item,
                          const std::shared_ptr<DBBox>& part) {
  const std::string_view part_name = collection_rw_lock::role_name(role);
  auto refuse = [&](std::string_view why) -> DBResult<void> {
    return std::unexpected(DBErr::db_data_err(fmt::format(
        "{} in box {}: its {} names box {}, {}", what, owner->id(), part_name, part->id(), why)));
  };
  if (part == owner) return refuse("its own box");
  const DBRootInfo& root = ctx.db().root();
  if (part->id() == root.schema_box || part->id() == root.schema_names_box) {
    return refuse("one of the database's own boxes");
  }
  if (auto held = collection_rw_lock::claim(owner, role, item, part)) {
    return refuse(fmt::format("already the {} of box {}", collection_rw_lock::role_name(held->role),
                              held->owner));
  }
  return {};
}

template DBResult<void> claim_part<DBContext>(DBContext&, std::string_view,
                                              const std::shared_ptr<DBBox>&,
                                              collection_rw_lock::PartRole, uint32_t,
                                              const std::shared_ptr<DBBox>&);
template DBResult<void> claim_part<DBContextWriteView>(DBContextWriteView&, std::string_view,
                                                       const std::shared_ptr<DBBox>&,
                                                       collection_rw_lock::PartRole, uint32_t,
                                                       const std::shared_ptr<DBBox>&);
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
