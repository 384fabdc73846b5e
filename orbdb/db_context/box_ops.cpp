#include "orbdb/db_context/box_ops.h"

#include <utility>

#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb::db_box {

namespace {

orblib::Result<void> general(DBResult<void> r) {
  if (!r) return std::unexpected(orblib::Error(r.error()));
  return {};
}

}  // namespace

template <BoxContext C>
orblib::Future<orblib::Result<void>> read(const std::shared_ptr<DBBox>& box, C& ctx, uint64_t pos,
                                          std::span<uint8_t> buf) {
  auto rf = ctx.read_box(box, pos, buf);
  auto r = co_await rf;
  co_return general(std::move(r));
}

template <BoxContext C>
orblib::Future<orblib::Result<void>> write(const std::shared_ptr<DBBox>& box, C& ctx, uint64_t pos,
                                           std::span<const uint8_t> data) {
  auto wf = ctx.write_box(box, pos, data);
  auto r = co_await wf;
  co_return general(std::move(r));
}

template <BoxContext C>
orblib::Future<orblib::Result<void>> set_len(const std::shared_ptr<DBBox>& box, C& ctx,
                                             uint64_t len) {
  auto lf = ctx.set_box_len(box, len);
  auto r = co_await lf;
  co_return general(std::move(r));
}

orblib::Future<uint64_t> len(const std::shared_ptr<DBBox>& box, DBContextWriteView& view) {
  auto vf = view.box_view(box);
  const uint64_t n = co_await vf;
  co_return n;
}

orblib::Future<uint64_t> len(const std::shared_ptr<DBBox>& box, DBContext& ctx) {
  co_return ctx.state().box(box).stored_len;
}

orblib::Future<DBBoxDataType> data_type(const std::shared_ptr<DBBox>& box,
                                        DBContextWriteView& view) {
  const DBBoxState& s = view.state().box(box);
  const bool pending = s.held_by(view.ctx().id()) && (s.ctx_flags & kCtxPendingType);
  co_return static_cast<DBBoxDataType>(pending ? s.pending_type : s.committed_type());
}

orblib::Future<DBBoxDataType> data_type(const std::shared_ptr<DBBox>& box, DBContext& ctx) {
  co_return static_cast<DBBoxDataType>(ctx.state().box(box).stored_type);
}

void poison(DBContextWriteView& view) {
  view.ctx().poison();
}

uint32_t context_id(DBContextWriteView& view) {
  return view.ctx().id();
}

#define ORB_BOX_OPS_FOR(C)                                                                    \
  template orblib::Future<orblib::Result<void>> read<C>(const std::shared_ptr<DBBox>&, C&,    \
                                                        uint64_t, std::span<uint8_t>);        \
  template orblib::Future<orblib::Result<void>> write<C>(const std::shared_ptr<DBBox>&, C&,   \
                                                         uint64_t, std::span<const uint8_t>); \
  template orblib::Future<orblib::Result<void>> set_len<C>(const std::shared_ptr<DBBox>&, C&, \
                                                           uint64_t);
ORB_BOX_OPS_FOR(DBContext)
ORB_BOX_OPS_FOR(DBContextWriteView)
#undef ORB_BOX_OPS_FOR

}  // namespace orbdb::db_box
