// What every collection does first with its box: give a fresh box the collection's data
// type, or make sure a box in use holds a type the collection accepts; openers check that a
// box's type fits the collection they open it as.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_types/db_box_data_type.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/task/future.h"

namespace orbdb::db_collection_common {

// A box whose type (as the context sees it) is None, SchemaNone or DirectAccessNone takes
// the kind's type. Any other box passes unchanged when box_type_compat lists its type for
// the kind's type, and fails with BoxAlreadyInited (its type, the kind's type) otherwise:
// a box that already has exactly the kind's type passes only when the table says so.
// Through a write context the type stays pending until the context applies; through the
// plain context it is stored and the box's record rewritten at once.
template <BoxContext C>
orblib::Future<DBResult<void>> init_box_type(C& ctx, const std::shared_ptr<DBBox>& box,
                                             CollectionKind kind);

// Whether the box's type (as the context sees it) is the kind's type or one the
// compatibility table lists for it: a loose list opens a bytes list's box, not a fixed
// bytes list's. Openers fail with WrongBoxType when it does not fit.
template <BoxContext C>
orblib::Future<bool> check_box_type(C& ctx, const std::shared_ptr<DBBox>& box, CollectionKind kind);

// Before a collection opens a box its record names: records that `what` (the collection's
// kind, for the message) in `owner` holds `part` in `role` (`item` tells a schema's items
// apart).
// A part that is the owner itself, one of the database's own boxes (the root schema's item
// list, the name list) or a box another open collection holds is DBDataErr naming the
// collection: two collections never share a box.
template <BoxContext C>
DBResult<void> claim_part(C& ctx, std::string_view what, const std::shared_ptr<DBBox>& owner,
                          collection_rw_lock::PartRole role, uint32_t item,
                          const std::shared_ptr<DBBox>& part);

}  // namespace orbdb::db_collection_common
