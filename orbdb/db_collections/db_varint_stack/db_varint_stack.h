// A stack of u64 values in a box with meta (data length, value count), each value in its
// backward varint form (most significant group first, so that it reads from the end):
// 300 is 02 AC. Older stores keep a loose list's free slots so; this system only drains
// such stacks. One shared inner per box (registry key 8).
//
//   auto st = co_await DBVarintStack::open(ctx, box);
//   auto g = co_await st->lock();
//   auto v = co_await g.pop(ctx);        // newest first; none when empty
//   co_await g.flush(ctx);               // cuts the box and writes the record
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "orbdb/db_collections/db_box_with_meta/db_box_with_meta.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orblib/serialize/varint.h"
#include "orblib/sync/async_lock.h"

namespace orbdb {

inline constexpr uint16_t kVarintStackKey = 8;

namespace db_varint_stack {
struct MInfo {
  uint64_t data_len = 0;
  uint64_t value_count = 0;
  ORB_CONST_SIZE_FIELDS(data_len, value_count)
  friend bool operator==(const MInfo&, const MInfo&) = default;
};
}  // namespace db_varint_stack

class DBVarintStack {
 public:
  using MInfo = db_varint_stack::MInfo;
  using Box = DBBoxWithMeta<MInfo>;
  struct Inner {
    Inner(Box box, MInfo m) : b(std::move(box)), info(m) {}
    Box b;
    orblib::AsyncLock<MInfo> info;
  };

  class Guard {
   public:
    Guard(const Box& b, orblib::AsyncLock<MInfo>::Guard g) : b_(b), g_(std::move(g)) {}
    const MInfo& info() const { return *g_; }

    // The newest value; a data length beyond the box or a damaged value is an error and
    // changes nothing.
    template <BoxContext C>
    orblib::Future<DBResult<std::optional<uint64_t>>> pop(C& ctx) {
      MInfo& m = *g_;
      if (m.data_len == 0) co_return std::optional<uint64_t>{};
      auto lf = b_.data_len(ctx);
      const uint64_t have = co_await lf;
      if (have < m.data_len) {
        co_return std::unexpected(DBErr::db_data_err("varint stack data past its box"));
      }
      const uint64_t n = std::min<uint64_t>(m.data_len, orblib::varint::kMaxLenU64);
      std::array<uint8_t, orblib::varint::kMaxLenU64> buf{};
      auto rf = b_.read(ctx, m.data_len - n, std::span(buf).first(n));
      auto r = co_await rf;
      if (!r) co_return std::unexpected(std::move(r).error());
      auto d = orblib::varint_decode_backward(std::span<const uint8_t>(buf).first(n));
      if (!d) co_return std::unexpected(DBErr::compact_int_err(d.error()));
      m.data_len -= d->len;
      if (m.value_count > 0) --m.value_count;
      changed_ = true;
      co_return std::optional<uint64_t>(d->value);
    }

    // Cuts the box to the data left and writes the record, when a pop changed them.
    template <BoxContext C>
    orblib::Future<DBResult<void>> flush(C& ctx) {
      if (!changed_) co_return DBResult<void>{};
      auto sf = b_.set_len(ctx, g_->data_len);
      auto s = co_await sf;
      if (!s) co_return s;
      auto wf = b_.write_meta(ctx, *g_);
      auto w = co_await wf;
      if (!w) co_return w;
      changed_ = false;
      co_return DBResult<void>{};
    }

   private:
    Box b_;
    orblib::AsyncLock<MInfo>::Guard g_;
    bool changed_ = false;
  };

  explicit DBVarintStack(SingletonColl<Inner> in) : inner_(std::move(in)) {}
  const std::shared_ptr<DBBox>& box() const { return inner_->b.box(); }

  template <BoxContext C>
  static orblib::Future<DBResult<DBVarintStack>> open(C& ctx, const std::shared_ptr<DBBox>& box) {
    auto found = collection_rw_lock::lookup<Inner>(box, kVarintStackKey);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) co_return DBVarintStack(std::move(**found));
    const Box b(box);
    auto mf = b.read_meta(ctx);
    auto m = co_await mf;
    if (!m) co_return std::unexpected(std::move(m).error());
    auto in = collection_rw_lock::intern(SingletonColl<Inner>(std::make_shared<Inner>(b, *m)), box,
                                         kVarintStackKey);
    if (!in) co_return std::unexpected(std::move(in).error());
    co_return DBVarintStack(std::move(*in));
  }

  orblib::Future<Guard> lock() const {
    auto lf = inner_->info.lock();
    auto g = co_await lf;
    co_return Guard(inner_->b, std::move(g));
  }

 private:
  SingletonColl<Inner> inner_;
};

}  // namespace orbdb

namespace orblib {
ORB_PRIMITIVE_TYPE_NAME(orbdb::db_varint_stack::MInfo,
                        "orbdb::db_collections::db_varint_stack::MInfo<()>");
}  // namespace orblib
