// The box operations collections call: one form for the write context view and the plain
// context, failing with the general error (the database error's text as its message).
//
//   auto rf = db_box::read(box, view, 0, buf);
//   auto r = co_await rf;            // orblib::Result<void>
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "orbdb/db_structure/db_box.h"
#include "orblib/common/error.h"
#include "orblib/task/future.h"

namespace orbdb {

class DBContext;
class DBContextWriteView;

// The two contexts boxes are reached through.
template <class C>
concept BoxContext = std::same_as<C, DBContext> || std::same_as<C, DBContextWriteView>;

namespace db_box {

// The context's read_box, write_box and set_box_len with the error made general.
template <BoxContext C>
orblib::Future<orblib::Result<void>> read(const std::shared_ptr<DBBox>& box, C& ctx, uint64_t pos,
                                          std::span<uint8_t> buf);
template <BoxContext C>
orblib::Future<orblib::Result<void>> write(const std::shared_ptr<DBBox>& box, C& ctx, uint64_t pos,
                                           std::span<const uint8_t> data);
template <BoxContext C>
orblib::Future<orblib::Result<void>> set_len(const std::shared_ptr<DBBox>& box, C& ctx,
                                             uint64_t len);

// The box's length and data type as the context sees them. A write context sees its own
// pending values while it holds the box and the committed ones (the write cache's, else
// storage's) otherwise; the plain context works on storage and sees the stored values.
orblib::Future<uint64_t> len(const std::shared_ptr<DBBox>& box, DBContextWriteView& view);
orblib::Future<uint64_t> len(const std::shared_ptr<DBBox>& box, DBContext& ctx);
orblib::Future<DBBoxDataType> data_type(const std::shared_ptr<DBBox>& box,
                                        DBContextWriteView& view);
orblib::Future<DBBoxDataType> data_type(const std::shared_ptr<DBBox>& box, DBContext& ctx);

// A failed change through a write context poisons it (part of the change may be pending);
// the plain context writes through at once and has nothing to poison.
void poison(DBContextWriteView& view);
inline void poison(DBContext&) {}
// The context's id, kNoContext (0xFFFFFFFF) for the plain context.
uint32_t context_id(DBContextWriteView& view);
inline uint32_t context_id(DBContext&) {
  return 0xFFFFFFFF;
}
// `r`, poisoning the context first when it failed.
template <BoxContext C, class R>
R poison_on_err(C& ctx, R r) {
  if (!r) poison(ctx);
  return r;
}
// The result of `f`, poisoning the context first when it failed.
template <BoxContext C, class T>
orblib::Future<T> poisoning(C& ctx, orblib::Future<T> f) {
  auto r = co_await f;
  co_return poison_on_err(ctx, std::move(r));
}

}  // namespace db_box
}  // namespace orbdb
