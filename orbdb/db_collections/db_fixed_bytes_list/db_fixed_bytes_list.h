// A fixed bytes list with meta: elements of one size back to back in one box, behind the
// 20-byte MInfo and the owner's const-size meta record M (a B-tree map's data info, the
// cluster list's widths). A list of exactly one element stores it without its trailing
// zeros; reads pad it back.
//
// One shared inner per box (registry key 5); its AsyncLock serialises guards. The inner's
// state describes the box as the context that last changed it left it: another context that
// locks it while that one is still open gets ResOccupied "Conflict write on box data"; once
// it has ended (committed or aborted) the state is read again from the box.
//
//   auto list = co_await DBFixedBytesListWithMeta<DBBtreeDataInfo>::open(ctx, box);
//   auto g = co_await list->lock(ctx);
//   co_await List::push(*g, ctx, pieces);
//   co_await List::save(*g, ctx);          // writes the records the change bits name
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_collections/db_fixed_bytes_list/minfo.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_common/db_common.h"
#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orbdb/db_utils/size_and_bytes/size_and_bytes.h"
#include "orblib/common/try.h"
#include "orblib/serialize/const_size_serialize.h"
#include "orblib/sync/async_lock.h"
#include "orblib/task/future.h"
#include "orblib/utils/collections/row_list.h"

namespace orbdb {

namespace fixed_list_detail {

inline constexpr uint64_t kRecordLen = 20;
inline constexpr std::string_view kOutOfRange = "fixed bytes list read out of range";

inline DBErr invalid_info() {
  return DBErr::db_data_err("invalid bytes list info");
}

// Whether the context that last changed a list is still open: then its state is pending.
template <BoxContext C>
orblib::Future<bool> still_open(C& ctx, uint32_t id) {
  auto lf = ctx.db().ctx_ids().lock();
  auto ids = co_await lf;
  co_return ids->used.contains(id);
}

}  // namespace fixed_list_detail

// One piece per element, as push and write take them.
using FixedPieces = std::span<const std::vector<uint8_t>>;

template <orblib::ConstSizeSerialize M>
class DBFixedBytesListWithMeta {
 public:
  static constexpr uint64_t S = orblib::cs::size_of<M>;
  static constexpr uint8_t kInfoChanged = 1;
  static constexpr uint8_t kMetaChanged = 2;
  using MInfo = db_fixed_bytes_list::MInfo;

  struct State {
    MInfo info;
    M meta;
    uint32_t last_changer = 0xFFFFFFFF;  // write context whose changes the state holds
  };

  struct Inner {
    Inner(std::shared_ptr<DBBox> box, State s) : b(std::move(box)), info(std::move(s)) {}
    std::shared_ptr<DBBox> b;
    orblib::AsyncLock<State> info;
    void debug_fmt(std::string& out) const {
      out += fmt::format(
          "DBFixedBytesListWithMetaInner {{ b: DBBox({}), info: AsyncLock {{ .. }} }}", b->id());
    }
  };

  // The locked list: box, state and the two change bits (MInfo, meta), cleared at lock.
  class Guard {
   public:
    Guard(std::shared_ptr<DBBox> b, typename orblib::AsyncLock<State>::Guard g)
        : b_(std::move(b)), g_(std::move(g)) {}
    const std::shared_ptr<DBBox>& box() const { return b_; }
    MInfo& info() { return g_->info; }
    const MInfo& info() const { return g_->info; }
    M& meta() { return g_->meta; }
    // The owner changed M: save writes it.
    void set_meta_changed() { flags |= kMetaChanged; }
    State& state() { return *g_; }
    uint8_t flags = 0;

   private:
    std::shared_ptr<DBBox> b_;
    typename orblib::AsyncLock<State>::Guard g_;
  };

  explicit DBFixedBytesListWithMeta(SingletonColl<Inner> inner) : inner_(std::move(inner)) {}
  const SingletonColl<Inner>& inner() const { return inner_; }
  const std::shared_ptr<DBBox>& box() const { return inner_->b; }
  void debug_fmt(std::string& out) const {
    orblib::DebugStruct(out, "DBFixedBytesListWithMeta").field("inner", inner_).finish();
  }

  // Makes the box a list (data type of `kind`), writes both records and the pieces, and
  // opens it.
  template <BoxContext C>
  static orblib::Future<DBResult<DBFixedBytesListWithMeta>> create(
      C& ctx, const std::shared_ptr<DBBox>& box, uint32_t elem_size, const M& meta,
      FixedPieces pieces, CollectionKind kind = CollectionKind{2}) {
    auto cf = create_impl(ctx, box, elem_size, meta, pieces, kind);
    auto r = co_await cf;
    co_return db_box::poison_on_err(ctx, std::move(r));
  }

  // The shared list of the box: the registered inner, else one read from the box.
  template <BoxContext C>
  static orblib::Future<DBResult<DBFixedBytesListWithMeta>> open(
      C& ctx, const std::shared_ptr<DBBox>& box) {
    auto found = collection_rw_lock::lookup<Inner>(box, kFixedBytesListKey);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) co_return DBFixedBytesListWithMeta(std::move(**found));
    bool wrote = false;
    auto lf = load(ctx, box, &wrote);
    auto state = co_await lf;
    if (!state) {
      if (wrote) db_box::poison(ctx);
      co_return std::unexpected(std::move(state).error());
    }
    if (wrote) state->last_changer = db_box::context_id(ctx);
    auto in = collection_rw_lock::intern(
        SingletonColl<Inner>(std::make_shared<Inner>(box, std::move(*state))), box,
        kFixedBytesListKey);
    if (!in) co_return std::unexpected(std::move(in).error());
    co_return DBFixedBytesListWithMeta(std::move(*in));
  }

  // Waits for the list's lock. The state is read again from the box when a context other
  // than `ctx` changed it last and has ended; ResOccupied while that one is open.
  template <BoxContext C>
  orblib::Future<DBResult<Guard>> lock(C& ctx) const {
    auto lf = inner_->info.lock();
    auto g = co_await lf;
    const uint32_t me = db_box::context_id(ctx);
    const uint32_t last = g->last_changer;
    if (last != 0xFFFFFFFF && last != me) {
      auto of = fixed_list_detail::still_open(ctx, last);
      const bool open = co_await of;
      if (open) co_return std::unexpected(DBErr::res_occupied("Conflict write on box data"));
      auto rf = load(ctx, inner_->b, nullptr);
      auto fresh = co_await rf;
      if (!fresh) co_return std::unexpected(std::move(fresh).error());
      *g = std::move(*fresh);
    }
    co_return Guard(inner_->b, std::move(g));
  }

  // n elements from `start`, elem_size bytes each.
  template <BoxContext C>
  static orblib::Future<DBResult<std::vector<uint8_t>>> read(Guard& g, C& ctx, uint64_t start,
                                                             uint64_t n) {
    const MInfo& info = g.info();
    if (start > info.elem_count || n > info.elem_count - start) {
      co_return std::unexpected(DBErr::invalid_param(fixed_list_detail::kOutOfRange));
    }
    std::vector<uint8_t> buf(static_cast<size_t>(n * info.elem_size));
    auto rf = read_into(g, ctx, start, buf);
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return buf;
  }

  // The same as rows of elem_size bytes; n = 0 is an empty list without a range check.
  template <BoxContext C>
  static orblib::Future<DBResult<orblib::RowList>> read_items(Guard& g, C& ctx, uint64_t start,
                                                              uint64_t n) {
    const MInfo& info = g.info();
    orblib::RowList rows(info.elem_size);
    if (n == 0) co_return rows;
    if (start > info.elem_count || n > info.elem_count - start) {
      co_return std::unexpected(DBErr::invalid_param(fixed_list_detail::kOutOfRange));
    }
    rows.resize(static_cast<size_t>(n));
    auto rf = read_into(g, ctx, start, rows.as_bytes_mut());
    auto r = co_await rf;
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return rows;
  }

  // Overwrites the elements from `start` on; the single shortened element stays short.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> write(Guard& g, C& ctx, uint64_t start,
                                              FixedPieces pieces) {
    auto wf = write_impl(g, ctx, start, pieces);
    auto r = co_await wf;
    co_return finish(g, ctx, std::move(r));
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> push(Guard& g, C& ctx, FixedPieces pieces) {
    auto pf = push_impl(g, ctx, pieces);
    auto r = co_await pf;
    co_return finish(g, ctx, std::move(r));
  }

  // No elements; the box keeps both records.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> clear(Guard& g, C& ctx) {
    g.flags |= kInfoChanged;
    g.info().elem_count = 0;
    auto sf = ctx.set_box_len(g.box(), g.info().data_offset);
    auto r = co_await sf;
    co_return finish(g, ctx, std::move(r));
  }

  // Removes n elements at `at`, moving as many of the last ones into the gap.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> swap_remove(Guard& g, C& ctx, uint64_t at, uint64_t n) {
    auto sf = swap_remove_impl(g, ctx, at, n);
    auto r = co_await sf;
    co_return finish(g, ctx, std::move(r));
  }

  // Only on an empty list (ErrMsg otherwise).
  static DBResult<void> set_elem_size(Guard& g, uint32_t size) {
    if (g.info().elem_count != 0) {
      return std::unexpected(
          DBErr::err_msg("cannot update element size of fixed bytes list when not empty"));
    }
    g.info().elem_size = size;
    return {};
  }

  // Every piece elem_size bytes long; a single resulting element may be shorter.
  static DBResult<void> check_piece_len(uint32_t elem_size, uint64_t count, FixedPieces pieces) {
    for (const auto& p : pieces) {
      if (p.size() == elem_size || (count == 1 && p.size() < elem_size)) continue;
      return std::unexpected(DBErr::err_msg(
          fmt::format("{}: {}, {}", "Unmatched bytes piece len", p.size(), elem_size)));
    }
    return {};
  }

  // Writes back the records the change bits name and clears them.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> save(Guard& g, C& ctx) {
    auto sf = save_impl(g, ctx);
    auto r = co_await sf;
    co_return finish(g, ctx, std::move(r));
  }

 private:
  // Notes the context as the state's last changer; a failure poisons it.
  template <BoxContext C>
  static DBResult<void> finish(Guard& g, C& ctx, DBResult<void> r) {
    g.state().last_changer = db_box::context_id(ctx);
    return db_box::poison_on_err(ctx, std::move(r));
  }

  // The state stored in the box, checked against it. With `wrote` set, an unset record is
  // given the meta size and written back (when the context may write).
  template <BoxContext C>
  static orblib::Future<DBResult<State>> load(C& ctx, const std::shared_ptr<DBBox>& box,
                                              bool* wrote) {
    auto rf = db_common::read_box_record<MInfo>(ctx, box);
    auto rec = co_await rf;
    if (!rec) co_return std::unexpected(std::move(rec).error());
    MInfo info = *rec;
    if (info.is_unset()) {
      info.meta_size = static_cast<uint32_t>(S);
      if (wrote && can_write(ctx)) {
        *wrote = true;
        auto wf = db_common::write_meta(ctx, box, info);
        auto w = co_await wf;
        if (!w) co_return std::unexpected(std::move(w).error());
      }
    }
    if (info.meta_size != S) {
      co_return std::unexpected(DBErr::db_data_err("Fixed bytes list meta size not match"));
    }
    auto lf = db_box::len(box, ctx);
    const uint64_t len = co_await lf;
    std::array<uint8_t, S> mbytes{};
    if (len < fixed_list_detail::kRecordLen + S) {
      co_return std::unexpected(fixed_list_detail::invalid_info());
    }
    auto mf = db_box::read(box, ctx, fixed_list_detail::kRecordLen, mbytes);
    auto mr = co_await mf;
    if (!mr) co_return std::unexpected(DBErr::err(std::move(mr).error()));
    auto meta = orblib::cs::deserialize_from<M>(mbytes);
    if (!meta) co_return std::unexpected(DBErr(std::move(meta).error()));
    if (auto c = info.check_layout(len); !c) co_return std::unexpected(std::move(c).error());
    co_return State{info, std::move(*meta)};
  }

  static bool can_write(DBContext& ctx) { return ctx.can_write(); }
  static bool can_write(DBContextWriteView&) { return true; }

  template <BoxContext C>
  static orblib::Future<DBResult<DBFixedBytesListWithMeta>> create_impl(
      C& ctx, const std::shared_ptr<DBBox>& box, uint32_t elem_size, const M& meta,
      FixedPieces pieces, CollectionKind kind) {
    auto tf = db_collection_common::init_box_type(ctx, box, kind);
    auto r1 = co_await tf;
    if (!r1) co_return std::unexpected(std::move(r1).error());
    constexpr uint64_t head = fixed_list_detail::kRecordLen + S;
    auto lf = db_box::len(box, ctx);
    const uint64_t have = co_await lf;
    if (have < head) {
      auto sf = ctx.set_box_len(box, head);
      auto r2 = co_await sf;
      if (!r2) co_return std::unexpected(std::move(r2).error());
    }
    ORB_CO_TRY(check_piece_len(elem_size, pieces.size(), pieces));
    const MInfo info{elem_size, pieces.size(), static_cast<uint32_t>(S),
                     static_cast<uint32_t>(head)};
    auto wf = db_common::write_meta(ctx, box, info);
    auto r3 = co_await wf;
    if (!r3) co_return std::unexpected(std::move(r3).error());
    const auto mbytes = orblib::cs::to_bytes(meta);
    auto mf = db_box::write(box, ctx, fixed_list_detail::kRecordLen, mbytes);
    auto r4 = co_await mf;
    if (!r4) co_return std::unexpected(DBErr::err(std::move(r4).error()));
    uint64_t pos = head;
    for (const auto& p : pieces) {
      auto lenf = db_box::len(box, ctx);
      const uint64_t have_len = co_await lenf;
      if (have_len < pos + p.size()) {
        auto gf = ctx.set_box_len(box, pos + p.size());
        auto r5 = co_await gf;
        if (!r5) co_return std::unexpected(std::move(r5).error());
      }
      auto pf = ctx.write_box(box, pos, p);
      auto r6 = co_await pf;
      if (!r6) co_return std::unexpected(std::move(r6).error());
      pos += p.size();
    }
    auto of = open(ctx, box);
    auto opened = co_await of;
    if (!opened) co_return std::unexpected(std::move(opened).error());
    auto list = std::move(*opened);
    // A list registered before (the box created again) takes the state just written.
    auto gl = list.inner_->info.lock();
    auto g = co_await gl;
    *g = State{info, meta, db_box::context_id(ctx)};
    co_return list;
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> read_into(Guard& g, C& ctx, uint64_t start,
                                                  std::span<uint8_t> buf) {
    const MInfo& info = g.info();
    const uint64_t pos = info.data_offset + start * info.elem_size;
    if (start == 0 && info.elem_count == 1) {
      auto lf = db_box::len(g.box(), ctx);
      const uint64_t len = co_await lf;
      const uint64_t stored = len > info.data_offset ? len - info.data_offset : 0;
      const auto k = static_cast<size_t>(std::min<uint64_t>(stored, buf.size()));
      auto rf = ctx.read_box(g.box(), pos, buf.first(k));
      auto r = co_await rf;
      co_return r;
    }
    auto rf = ctx.read_box(g.box(), pos, buf);
    auto r = co_await rf;
    co_return r;
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> write_impl(Guard& g, C& ctx, uint64_t start,
                                                   FixedPieces pieces) {
    const MInfo& info = g.info();
    const uint64_t m = pieces.size();
    if (start > info.elem_count || m > info.elem_count - start) {
      co_return std::unexpected(DBErr::invalid_param(fixed_list_detail::kOutOfRange));
    }
    ORB_CO_TRY(check_piece_len(info.elem_size, info.elem_count + m, pieces));
    if (m == 0) co_return DBResult<void>{};
    uint64_t pos = info.data_offset + info.elem_size * start;
    auto lf = db_box::len(g.box(), ctx);
    const uint64_t len = co_await lf;
    const uint64_t stored = len > info.data_offset ? len - info.data_offset : 0;
    if (stored < info.elem_size && info.elem_count == 1 && m == 1) {
      const auto& piece = pieces[0];
      const uint64_t keep = size_and_bytes::significant_len(piece, static_cast<size_t>(stored));
      uint64_t now = len;
      if (pos + keep > len) {
        auto sf = ctx.set_box_len(g.box(), pos + keep);
        auto r7 = co_await sf;
        if (!r7) co_return std::unexpected(std::move(r7).error());
        now = pos + keep;
      }
      const auto n = static_cast<size_t>(std::min<uint64_t>(now - pos, piece.size()));
      auto wf = ctx.write_box(g.box(), pos, std::span(piece).first(n));
      auto r8 = co_await wf;
      if (!r8) co_return std::unexpected(std::move(r8).error());
      co_return DBResult<void>{};
    }
    for (const auto& p : pieces) {
      auto wf = ctx.write_box(g.box(), pos, p);
      auto r9 = co_await wf;
      if (!r9) co_return std::unexpected(std::move(r9).error());
      pos += p.size();
    }
    co_return DBResult<void>{};
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> push_impl(Guard& g, C& ctx, FixedPieces pieces) {
    MInfo& info = g.info();
    if (pieces.empty()) co_return DBResult<void>{};
    if (info.elem_size == 0) {
      info.elem_size = static_cast<uint32_t>(pieces[0].size());
      g.flags |= kInfoChanged;
    }
    const uint64_t m = pieces.size();
    const uint64_t count = info.elem_count + m;
    ORB_CO_TRY(check_piece_len(info.elem_size, count, pieces));
    auto lf = db_box::len(g.box(), ctx);
    const uint64_t len = co_await lf;
    const uint64_t es = info.elem_size;
    const uint64_t pos = info.data_offset + es * info.elem_count;
    const uint64_t stored = len > info.data_offset ? len - info.data_offset : 0;
    std::vector<uint8_t> single;
    uint64_t write_len = es * m;
    if (count == 1) {
      const auto& piece = pieces[0];
      const uint64_t k = size_and_bytes::significant_len(piece, static_cast<size_t>(stored));
      single.assign(piece.begin(), piece.end());
      single.resize(static_cast<size_t>(std::max(k, std::min(stored, es))), 0);
      write_len = k;
    }
    if (len < pos + write_len) {
      auto sf = ctx.set_box_len(g.box(), pos + write_len);
      auto r10 = co_await sf;
      if (!r10) co_return std::unexpected(std::move(r10).error());
    }
    if (info.elem_count == 1 && len < info.data_offset + es) {
      // The single element was stored short: its full width comes back before the others.
      const std::vector<uint8_t> zeros(static_cast<size_t>(info.data_offset + es - len), 0);
      auto zf = ctx.write_box(g.box(), len, zeros);
      auto r11 = co_await zf;
      if (!r11) co_return std::unexpected(std::move(r11).error());
    }
    if (count == 1) {
      auto wf = ctx.write_box(g.box(), pos, single);
      auto r12 = co_await wf;
      if (!r12) co_return std::unexpected(std::move(r12).error());
    } else {
      uint64_t at = pos;
      for (const auto& p : pieces) {
        auto wf = ctx.write_box(g.box(), at, p);
        auto r13 = co_await wf;
        if (!r13) co_return std::unexpected(std::move(r13).error());
        at += es;
      }
    }
    info.elem_count = count;
    g.flags |= kInfoChanged;
    co_return DBResult<void>{};
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> swap_remove_impl(Guard& g, C& ctx, uint64_t at,
                                                         uint64_t n) {
    MInfo& info = g.info();
    const uint64_t count = info.elem_count;
    if (at > count || n > count - at) {
      co_return std::unexpected(DBErr::invalid_param("fixed bytes list remove out of range"));
    }
    const uint64_t es = info.elem_size;
    const uint64_t e = std::min(n, count - n - at);
    if (e > 0) {
      auto mf = db_common::move_data(ctx, g.box(), info.data_offset + (count - e) * es,
                                     info.data_offset + at * es, e * es);
      auto r14 = co_await mf;
      if (!r14) co_return std::unexpected(std::move(r14).error());
    }
    g.flags |= kInfoChanged;
    info.elem_count = count - n;
    auto sf = ctx.set_box_len(g.box(), info.data_offset + info.elem_count * es);
    auto r15 = co_await sf;
    if (!r15) co_return std::unexpected(std::move(r15).error());
    co_return DBResult<void>{};
  }

  template <BoxContext C>
  static orblib::Future<DBResult<void>> save_impl(Guard& g, C& ctx) {
    if (g.flags & kInfoChanged) {
      auto wf = db_common::write_meta(ctx, g.box(), g.info());
      auto r16 = co_await wf;
      if (!r16) co_return std::unexpected(std::move(r16).error());
    }
    if (g.flags & kMetaChanged) {
      const auto bytes = orblib::cs::to_bytes(g.meta());
      auto wf = db_box::write(g.box(), ctx, fixed_list_detail::kRecordLen, bytes);
      auto r17 = co_await wf;
      if (!r17) co_return std::unexpected(DBErr::err(std::move(r17).error()));
    }
    g.flags = 0;
    co_return DBResult<void>{};
  }

  SingletonColl<Inner> inner_;
};

}  // namespace orbdb
