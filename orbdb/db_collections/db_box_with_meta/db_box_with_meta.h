// A box whose first S bytes hold a const-size meta record M, with data positions counted
// after it, so that the collection above never deals with the offset. No state beyond the
// box and no lock: the owning collection serialises calls with its own lock.
//
//   DBBoxWithMeta<loose_list::MInfo> b(box);
//   co_await b.write_meta(ctx, info);       // a fresh box becomes exactly S bytes
//   co_await b.write(ctx, 0, bytes);        // grows the box to S + 0 + len first
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_types/db_err.h"
#include "orblib/common/type_name.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/task/future.h"

namespace orbdb {

template <orblib::ConstSizeSerialize M>
class DBBoxWithMeta {
 public:
  static constexpr uint64_t S = orblib::cs::size_of<M>;

  explicit DBBoxWithMeta(std::shared_ptr<DBBox> b) : b_(std::move(b)) {}
  const std::shared_ptr<DBBox>& box() const { return b_; }

  // The box length as the context sees it, minus S (0 for a box shorter than S).
  template <BoxContext C>
  orblib::Future<uint64_t> data_len(C& ctx) const {
    auto lf = db_box::len(b_, ctx);
    const uint64_t len = co_await lf;
    co_return len < S ? 0 : len - S;
  }

  // The box becomes S + len bytes; shrinking drops the data past the new end.
  template <BoxContext C>
  orblib::Future<DBResult<void>> set_len(C& ctx, uint64_t len) const {
    uint64_t total;
    if (__builtin_add_overflow(len, S, &total)) {
      co_return std::unexpected(DBErr::invalid_param("box length too large"));
    }
    auto sf = ctx.set_box_len(b_, total);
    auto r = co_await sf;
    co_return r;
  }

  // Grows the box to S + len bytes when its data part is shorter; never shrinks.
  template <BoxContext C>
  orblib::Future<DBResult<void>> reserve(C& ctx, uint64_t len) const {
    auto lf = db_box::len(b_, ctx);
    const uint64_t have = co_await lf;
    if (have >= S && have - S >= len) co_return DBResult<void>{};
    auto sf = set_len(ctx, len);
    auto r = co_await sf;
    co_return r;
  }

  template <BoxContext C>
  orblib::Future<DBResult<void>> write_meta(C& ctx, const M& meta) const {
    auto rf = reserve(ctx, 0);
    auto r = co_await rf;
    if (!r) co_return r;
    const auto bytes = orblib::cs::to_bytes(meta);
    auto wf = db_box::write(b_, ctx, 0, bytes);
    auto w = co_await wf;
    if (!w) co_return std::unexpected(DBErr::err(std::move(w).error()));
    co_return DBResult<void>{};
  }

  // A failing read is DBErr Err; bytes M does not accept are CSSerializeErr.
  template <BoxContext C>
  orblib::Future<DBResult<M>> read_meta(C& ctx) const {
    std::array<uint8_t, S> bytes{};
    auto rf = db_box::read(b_, ctx, 0, bytes);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(DBErr::err(std::move(r).error()));
    auto m = orblib::cs::deserialize_from<M>(bytes);
    if (!m) co_return std::unexpected(DBErr(std::move(m).error()));
    co_return std::move(*m);
  }

  // Reads buf.size() bytes at data position pos, with the context's own range check.
  template <BoxContext C>
  orblib::Future<DBResult<void>> read(C& ctx, uint64_t pos, std::span<uint8_t> buf) const {
    uint64_t at;
    if (__builtin_add_overflow(pos, S, &at)) co_return std::unexpected(DBErr::Kind::InvalidRange);
    auto rf = ctx.read_box(b_, at, buf);
    auto r = co_await rf;
    co_return r;
  }

  // Grows the data part to cover pos + data.size() first.
  template <BoxContext C>
  orblib::Future<DBResult<void>> write(C& ctx, uint64_t pos, std::span<const uint8_t> data) const {
    uint64_t end;
    if (__builtin_add_overflow(pos, data.size(), &end) || end > UINT64_MAX - S) {
      co_return std::unexpected(DBErr::Kind::InvalidRange);
    }
    auto rf = reserve(ctx, end);
    auto r = co_await rf;
    if (!r) co_return r;
    auto wf = ctx.write_box(b_, pos + S, data);
    auto w = co_await wf;
    co_return w;
  }

  void debug_fmt(std::string& out) const {
    out += "DBBoxWithMeta { b: DBBox(";
    out += std::to_string(b_->id());
    out += "), _p: PhantomData<";
    out += orblib::type_name<M>();
    out += "> }";
  }

 private:
  std::shared_ptr<DBBox> b_;
};

}  // namespace orbdb
