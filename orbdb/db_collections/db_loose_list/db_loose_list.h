// A loose list: numbered slots of S element bytes and a status byte (0x80 | a 7-bit tag
// when in use, 0 when free) behind a meta record M, with the numbers of free slots in a
// set-shape B-tree map of their own box. Freed numbers are handed out again smallest first.
// One shared core per box (registry key 0); its lock serialises edit guards, and its state
// describes the box as the context that last changed it left it (ResOccupied while that
// one is open, read again from the box once it has ended).
//
//   auto list = co_await DBLooseListCoreWithMeta<loose_list::MInfo<>>::create(view, box, 16);
//   auto g = co_await list->lock(view);
//   auto i = co_await g->push(view, bytes, 3);     // the smallest free number, else count
//   co_await g->save(view);                        // index, then the meta record if changed
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "orbdb/db_collections/db_box_with_meta/db_box_with_meta.h"
#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_collections/db_loose_list/loose_list_meta.h"
#include "orbdb/db_collections/db_remove/remove_collection.h"
#include "orbdb/db_collections/db_varint_stack/db_varint_stack.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/box_ops.h"
#include "orblib/common/try.h"
#include "orblib/sync/async_lock.h"

namespace orbdb {

inline constexpr CollectionKind kLooseListKind{8};
// Pieces above this are refused at open: a slot is read into memory whole.
inline constexpr uint32_t kMaxLooseElemSize = 16u << 20;

// A loose list's free-slot index as stored: a set-shape B-tree map, or a varint stack of
// older stores (kind 6 is asked first, then kind 7).
namespace LooseIndex {
using Handle = std::variant<DBBTreeMapRaw<SetShape>, DBVarintStack>;
template <BoxContext C>
orblib::Future<DBResult<Handle>> open(C& ctx, const std::shared_ptr<DBBox>& box) {
  auto mf = db_collection_common::check_box_type(ctx, box, CollectionKind{6});
  const bool is_map = co_await mf;
  if (is_map) {
    auto lf = DBConstSizeBTreeMap<SetShape>::load(ctx, box);
    auto map = co_await lf;
    if (!map) co_return std::unexpected(std::move(map).error());
    co_return Handle(std::move(*map));
  }
  auto sf = db_collection_common::check_box_type(ctx, box, CollectionKind{7});
  const bool is_stack = co_await sf;
  if (is_stack) {
    auto of = DBVarintStack::open(ctx, box);
    auto st = co_await of;
    if (!st) co_return std::unexpected(std::move(st).error());
    co_return Handle(std::move(*st));
  }
  co_return std::unexpected(DBErr(DBErr::Kind::WrongBoxType));
}
}  // namespace LooseIndex

namespace loose_detail {
inline DBErr bad(std::string_view what) {
  return DBErr::db_data_err(fmt::format("loose list damaged: {}", what));
}
template <BoxContext C>
orblib::Future<bool> still_open(C& ctx, uint32_t id) {
  auto lf = ctx.db().ctx_ids().lock();
  auto ids = co_await lf;
  co_return ids->used.contains(id);
}
}  // namespace loose_detail

template <class M>
class DBLooseListCoreWithMeta {
 public:
  using Box = DBBoxWithMeta<M>;
  using IndexMap = DBBTreeMapRaw<SetShape>;
  using IndexEditor = BTreeMapEditor<SetShape>;
  static constexpr uint32_t kNoChanger = 0xFFFFFFFF;

  struct Data {
    M info;
    // Nothing while index_box is 0 (no free slot yet); a stack until it is converted.
    std::variant<std::monostate, IndexMap, DBVarintStack> index;
    uint32_t last_changer = kNoChanger;
  };
  struct Inner {
    Inner(Box b, Data d, uint32_t s) : box(std::move(b)), data(std::move(d)), expect(s) {}
    Box box;
    orblib::AsyncLock<Data> data;
    uint32_t expect;  // the element size the opener asked for
  };

  // The edit guard: holds the list's lock until dropped.
  class Guard {
   public:
    Guard(Inner& in, typename orblib::AsyncLock<Data>::Guard g) : in_(&in), g_(std::move(g)) {
      saved = g_->info;
    }
    Guard(Guard&&) noexcept = default;

    M& info() { return g_->info; }
    const M& info() const { return g_->info; }
    uint64_t count() const { return g_->info.count; }
    uint64_t stride() const { return uint64_t{g_->info.elem_size} + 1; }
    const Box& box() const { return in_->box; }

    bool known_in_use(uint64_t i) const {
      const auto& e = used_cache[(i * 5) % 16];
      return (e.first == 1 && e.second == i) || reserved.contains(i);
    }

    template <BoxContext C>
    orblib::Future<DBResult<std::pair<bool, uint8_t>>> status(C& ctx, uint64_t i) {
      if (i >= count()) co_return std::pair<bool, uint8_t>{false, 0};
      std::array<uint8_t, 1> b{};
      auto rf = box().read(ctx, (i + 1) * stride() - 1, b);
      auto r = co_await rf;
      if (!r) co_return std::unexpected(std::move(r).error());
      co_return std::pair<bool, uint8_t>{(b[0] & 0x80) != 0, static_cast<uint8_t>(b[0] & 0x7F)};
    }

    // The element bytes and tag of a slot in use.
    template <BoxContext C>
    orblib::Future<DBResult<std::optional<std::pair<std::vector<uint8_t>, uint8_t>>>> get(
        C& ctx, uint64_t i) {
      using Out = std::optional<std::pair<std::vector<uint8_t>, uint8_t>>;
      if (i >= count()) co_return Out{};
      std::vector<uint8_t> buf(static_cast<size_t>(stride()));
      auto rf = box().read(ctx, i * stride(), buf);
      auto r = co_await rf;
      if (!r) co_return std::unexpected(std::move(r).error());
      const uint8_t st = buf.back();
      if ((st & 0x80) == 0) co_return Out{};
      buf.pop_back();
      used_cache[(i * 5) % 16] = {1, i};
      co_return Out(std::pair{std::move(buf), static_cast<uint8_t>(st & 0x7F)});
    }

    // Overwrites a slot in use with an element and its tag; false (nothing written) when
    // the slot is free.
    template <BoxContext C>
    orblib::Future<DBResult<bool>> set(C& ctx, uint64_t i, std::span<const uint8_t> elem,
                                       uint8_t tag) {
      ORB_CO_TRY(check_elem(elem));
      if (!known_in_use(i)) {
        auto sf = status(ctx, i);
        auto st = co_await sf;
        if (!st) co_return std::unexpected(std::move(st).error());
        if (!st->first) co_return false;
      }
      auto wf = write_slot(ctx, i, elem, tag);
      auto w = co_await wf;
      if (!w) co_return fail(ctx, std::move(w).error());
      reserved.erase(i);
      co_return true;
    }

    // A piece into a slot: the whole slot for a handed-out number, else only the piece
    // bytes of a slot in use (its tag stays). False when the slot is free.
    template <BoxContext C>
    orblib::Future<DBResult<bool>> set_bytes(C& ctx, uint64_t i, std::span<const uint8_t> piece,
                                             uint8_t tag) {
      ORB_CO_TRY(check_elem(piece));
      if (reserved.contains(i)) {
        auto wf = write_slot(ctx, i, piece, tag);
        auto w = co_await wf;
        if (!w) co_return fail(ctx, std::move(w).error());
        reserved.erase(i);
        co_return true;
      }
      bool in_use = known_in_use(i);
      if (!in_use) {
        auto sf = status(ctx, i);
        auto st = co_await sf;
        if (!st) co_return std::unexpected(std::move(st).error());
        in_use = st->first;
      }
      if (!in_use) co_return false;
      auto wf = box().write(ctx, i * stride(), piece);
      auto w = co_await wf;
      if (!w) co_return fail(ctx, std::move(w).error());
      co_return true;
    }

    // Writes the element into the smallest free slot, else appends; the slot number.
    template <BoxContext C>
    orblib::Future<DBResult<uint64_t>> push(C& ctx, std::span<const uint8_t> elem, uint8_t tag) {
      ORB_CO_TRY(check_elem(elem));
      auto tf = take_free(ctx);
      auto got = co_await tf;
      if (!got) co_return fail(ctx, std::move(got).error());
      const uint64_t i = got->value_or(count());
      auto wf = write_slot(ctx, i, elem, tag);
      auto w = co_await wf;
      if (!w) co_return fail(ctx, std::move(w).error());
      if (!*got) info().count = i + 1;
      changed(ctx);
      co_return i;
    }

    // A slot number to be written later with set_bytes: the smallest free one, else a new
    // slot whose space the box is grown to.
    template <BoxContext C>
    orblib::Future<DBResult<uint64_t>> alloc(C& ctx) {
      auto tf = take_free(ctx);
      auto got = co_await tf;
      if (!got) co_return fail(ctx, std::move(got).error());
      uint64_t i;
      if (*got) {
        i = **got;
      } else {
        i = count();
        info().count = i + 1;
        changed(ctx);
        auto rf = box().reserve(ctx, stride() * info().count);
        auto r = co_await rf;
        if (!r) co_return fail(ctx, std::move(r).error());
      }
      reserved.insert(i);
      co_return i;
    }

    // Empties a slot in use (or a handed-out number): the last slot lowers count, another
    // goes into the free-slot index. False when the slot was free.
    template <BoxContext C>
    orblib::Future<DBResult<bool>> remove(C& ctx, uint64_t i) {
      if (!reserved.contains(i)) {
        auto sf = status(ctx, i);
        auto st = co_await sf;
        if (!st) co_return std::unexpected(std::move(st).error());
        if (!st->first) co_return false;
        const std::array<uint8_t, 1> zero{0};
        auto wf = box().write(ctx, (i + 1) * stride() - 1, zero);
        auto w = co_await wf;
        if (!w) co_return fail(ctx, std::move(w).error());
      }
      // A freed number is free: it must not count as in use again.
      reserved.erase(i);
      used_cache[(i * 5) % 16].first = 0;
      if (i + 1 == count()) {
        info().count = i;
        changed(ctx);
        co_return true;
      }
      auto ef = index_editor(ctx);
      auto ed = co_await ef;
      if (!ed) co_return fail(ctx, std::move(ed).error());
      auto inf = (*ed)->insert(ctx, i);
      auto in = co_await inf;
      if (!in) co_return fail(ctx, std::move(in).error());
      co_return true;
    }

    // The editor of the free-slot map: a list without one gets an empty map in a new box,
    // and a varint stack is drained into one and its box removed.
    template <BoxContext C>
    orblib::Future<DBResult<IndexEditor*>> index_editor(C& ctx) {
      if (index) co_return &*index;
      if (!std::holds_alternative<IndexMap>(g_->index)) {
        if constexpr (!std::same_as<C, DBContextWriteView>) {
          co_return std::unexpected(DBErr::invalid_param("loose list index needs a write context"));
        } else {
          auto cf = convert_index(ctx);
          auto cr = co_await cf;
          if (!cr) co_return std::unexpected(std::move(cr).error());
          co_return &*index;
        }
      }
      auto of = IndexEditor::open_locked(ctx, std::get<IndexMap>(g_->index));
      auto ed = co_await of;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      index.emplace(std::move(*ed));
      co_return &*index;
    }

    // The number of free slots the index holds (0 without one). An older store's stack is
    // counted by its record, not converted.
    template <BoxContext C>
    orblib::Future<DBResult<uint64_t>> free_count(C& ctx) {
      if (index) co_return index->data_info.len;
      if (std::holds_alternative<std::monostate>(g_->index)) co_return uint64_t{0};
      if (auto* st = std::get_if<DBVarintStack>(&g_->index)) {
        auto lf = st->lock();
        auto sg = co_await lf;
        co_return sg.info().value_count;
      }
      auto ef = index_editor(ctx);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      co_return (*ed)->data_info.len;
    }

    // Drops trailing free slots, saves the index and writes the meta record when it changed.
    template <BoxContext C>
    orblib::Future<DBResult<void>> save(C& ctx) {
      auto sf = save_impl(ctx, false);
      auto r = co_await sf;
      if (!r) co_return fail(ctx, std::move(r).error());
      co_return r;
    }
    // save, with the free slots at the end looked for even when the count did not fall: the
    // list and its box end at the last slot in use.
    template <BoxContext C>
    orblib::Future<DBResult<void>> shrink(C& ctx) {
      auto sf = save_impl(ctx, true);
      auto r = co_await sf;
      if (!r) co_return fail(ctx, std::move(r).error());
      co_return r;
    }

    std::array<std::pair<uint64_t, uint64_t>, 16> used_cache{};
    M saved;
    std::optional<IndexEditor> index;
    std::unordered_set<uint64_t> reserved;

   private:
    DBResult<void> check_elem(std::span<const uint8_t> e) const {
      if (e.size() != info().elem_size) {
        return std::unexpected(DBErr::err_msg(fmt::format(
            "loose list element of {} bytes, slots of {}", e.size(), info().elem_size)));
      }
      return {};
    }
    template <BoxContext C>
    void changed(C& ctx) {
      g_->last_changer = db_box::context_id(ctx);
    }
    template <BoxContext C>
    std::unexpected<DBErr> fail(C& ctx, DBErr e) {
      changed(ctx);
      db_box::poison(ctx);
      return std::unexpected(std::move(e));
    }

    template <BoxContext C>
    orblib::Future<DBResult<void>> write_slot(C& ctx, uint64_t i, std::span<const uint8_t> elem,
                                              uint8_t tag) {
      std::vector<uint8_t> buf(elem.begin(), elem.end());
      buf.push_back(static_cast<uint8_t>(0x80 | (tag & 0x7F)));
      auto wf = box().write(ctx, i * stride(), buf);
      auto w = co_await wf;
      co_return w;
    }

    // The smallest free number, out of the index; it must name a free slot below count.
    template <BoxContext C>
    orblib::Future<DBResult<std::optional<uint64_t>>> take_free(C& ctx) {
      if (!index && std::holds_alternative<std::monostate>(g_->index)) {
        co_return std::optional<uint64_t>{};
      }
      auto ef = index_editor(ctx);
      auto ed = co_await ef;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      auto ff = (*ed)->seek_first(ctx);
      auto any = co_await ff;
      if (!any) co_return std::unexpected(std::move(any).error());
      if (!*any) co_return std::optional<uint64_t>{};
      const uint64_t k = (*ed)->entry_at_cursor().key;
      auto rf = (*ed)->remove(ctx, k);
      auto rr = co_await rf;
      if (!rr) co_return std::unexpected(std::move(rr).error());
      if (k >= count() || reserved.contains(k)) {
        co_return std::unexpected(loose_detail::bad("free number past the slots"));
      }
      auto sf = status(ctx, k);
      auto st = co_await sf;
      if (!st) co_return std::unexpected(std::move(st).error());
      if (st->first)
        co_return std::unexpected(loose_detail::bad("free number names a slot in use"));
      co_return std::optional<uint64_t>(k);
    }

    // A new empty map in a new box becomes the index; a stack's values go into it (newest
    // first: the map orders them), then the stack's box is removed.
    orblib::Future<DBResult<void>> convert_index(DBContextWriteView& ctx) {
      auto bf = ctx.create_box(0);
      auto b = co_await bf;
      if (!b) co_return std::unexpected(std::move(b).error());
      const uint32_t old_box = info().index_box;
      ORB_CO_TRY(db_collection_common::claim_part(
          ctx, "loose list", box().box(), collection_rw_lock::PartRole::FreeSlotMap, 0, *b));
      info().index_box = static_cast<uint32_t>((*b)->id());
      changed(ctx);
      auto mf = DBConstSizeBTreeMap<SetShape>::create_default(ctx, *b);
      auto m = co_await mf;
      if (!m) co_return std::unexpected(std::move(m).error());
      auto old = std::move(g_->index);
      g_->index = *m;
      auto of = IndexEditor::open_locked(ctx, *m);
      auto ed = co_await of;
      if (!ed) co_return std::unexpected(std::move(ed).error());
      if (auto* st = std::get_if<DBVarintStack>(&old)) {
        auto lf = st->lock();
        auto sg = co_await lf;
        while (true) {
          auto pf = sg.pop(ctx);
          auto v = co_await pf;
          if (!v) co_return std::unexpected(std::move(v).error());
          if (!*v) break;
          // A number the stack cannot hold: it would hand out a slot in use or past the end.
          if (**v >= count())
            co_return std::unexpected(loose_detail::bad("free number past the slots"));
          auto inf = ed->insert(ctx, **v);
          auto in = co_await inf;
          if (!in) co_return std::unexpected(std::move(in).error());
        }
        auto ff = ed->finish(ctx);
        auto f = co_await ff;
        if (!f) co_return f;
        auto sf = sg.flush(ctx);
        auto s2 = co_await sf;
        if (!s2) co_return s2;
      }
      index.emplace(std::move(*ed));
      if (std::holds_alternative<DBVarintStack>(old)) {
        auto rf = db_schema::remove_collection(ctx, old_box);
        auto r = co_await rf;
        if (!r) co_return r;
      }
      co_return DBResult<void>{};
    }

    template <BoxContext C>
    orblib::Future<DBResult<void>> save_impl(C& ctx, bool force_trim) {
      if (force_trim || info().count < saved.count) {
        const uint64_t before = info().count;
        uint64_t n = before;
        if (index || !std::holds_alternative<std::monostate>(g_->index)) {
          auto ef = index_editor(ctx);
          auto ed = co_await ef;
          if (!ed) co_return std::unexpected(std::move(ed).error());
          while (true) {
            auto lf = (*ed)->last(ctx);
            auto last = co_await lf;
            if (!last) co_return std::unexpected(std::move(last).error());
            if (!*last || **last + 1 < n) break;
            auto pf = (*ed)->pop_last(ctx);
            auto p = co_await pf;
            if (!p) co_return std::unexpected(std::move(p).error());
            n = std::min(n, **last);
          }
        }
        if (n != before || before < saved.count) {
          info().count = n;
          changed(ctx);
          auto sf = box().set_len(ctx, stride() * n);
          auto s = co_await sf;
          if (!s) co_return s;
        }
      }
      if (index) {
        auto ff = index->finish(ctx);
        auto f = co_await ff;
        if (!f) co_return f;
      }
      if (!(info() == saved)) {
        auto wf = box().write_meta(ctx, info());
        auto w = co_await wf;
        if (!w) co_return w;
        saved = info();
        changed(ctx);
      }
      co_return DBResult<void>{};
    }

    Inner* in_;
    typename orblib::AsyncLock<Data>::Guard g_;
  };

  explicit DBLooseListCoreWithMeta(SingletonColl<Inner> inner) : inner_(std::move(inner)) {}
  const SingletonColl<Inner>& inner() const { return inner_; }

  // A new list of `elem_size`-byte slots with an empty free-slot map in a new box.
  static orblib::Future<DBResult<DBLooseListCoreWithMeta>> create(DBContextWriteView& ctx,
                                                                  const std::shared_ptr<DBBox>& box,
                                                                  uint32_t elem_size,
                                                                  typename M::Ext ext = {}) {
    auto cf = create_impl(ctx, box, elem_size, ext);
    auto r = co_await cf;
    co_return db_box::poison_on_err(ctx, std::move(r));
  }

  // The registered list of the box, else the one stored in it; `elem_size` is the size
  // the caller's elements have (0: the record's own piece size).
  template <BoxContext C>
  static orblib::Future<DBResult<DBLooseListCoreWithMeta>> open(C& ctx,
                                                                const std::shared_ptr<DBBox>& box,
                                                                uint32_t elem_size) {
    auto tf = db_collection_common::check_box_type(ctx, box, kLooseListKind);
    const bool fits = co_await tf;
    if (!fits) co_return std::unexpected(DBErr(DBErr::Kind::WrongBoxType));
    auto found = collection_rw_lock::lookup<Inner>(box, kLooseListKey);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) co_return DBLooseListCoreWithMeta(std::move(**found));
    auto lf = load(ctx, Box(box), elem_size);
    auto d = co_await lf;
    if (!d) co_return std::unexpected(std::move(d).error());
    auto in = collection_rw_lock::intern(
        SingletonColl<Inner>(std::make_shared<Inner>(Box(box), std::move(*d), elem_size)), box,
        kLooseListKey);
    if (!in) co_return std::unexpected(std::move(in).error());
    co_return DBLooseListCoreWithMeta(std::move(*in));
  }

  // Waits for the list's lock; the state is read again when another context, now ended,
  // changed it last (ResOccupied while it is open).
  template <BoxContext C>
  orblib::Future<DBResult<Guard>> lock(C& ctx) const {
    auto lf = inner_->data.lock();
    auto g = co_await lf;
    const uint32_t me = db_box::context_id(ctx);
    const uint32_t last = g->last_changer;
    if (last != kNoChanger && last != me) {
      auto of = loose_detail::still_open(ctx, last);
      const bool open = co_await of;
      if (open) co_return std::unexpected(DBErr::res_occupied("Conflict write on box data"));
      auto rf = load(ctx, inner_->box, inner_->expect);
      auto fresh = co_await rf;
      if (!fresh) co_return std::unexpected(std::move(fresh).error());
      *g = std::move(*fresh);
    }
    co_return Guard(*inner_, std::move(g));
  }

 private:
  // The stored record, checked against the box and the caller's element size, and its
  // free-slot map (none for index box 0).
  template <BoxContext C>
  static orblib::Future<DBResult<Data>> load(C& ctx, Box b, uint32_t elem_size) {
    auto mf = b.read_meta(ctx);
    auto m = co_await mf;
    if (!m) co_return std::unexpected(std::move(m).error());
    const M& info = *m;
    uint32_t want = elem_size;
    if constexpr (requires { info.ext.piece_size; }) {
      if (info.ext.piece_size != info.elem_size) {
        co_return std::unexpected(loose_detail::bad("piece size differs from the slot size"));
      }
      if (want == 0) want = info.elem_size;
    }
    if (info.elem_size != want) {
      co_return std::unexpected(DBErr::db_data_err(
          fmt::format("Wrong DBLooseList data size: {}-{}", info.elem_size, want)));
    }
    if (info.elem_size == 0 || info.elem_size > kMaxLooseElemSize) {
      co_return std::unexpected(loose_detail::bad("element size"));
    }
    uint64_t need = 0;
    if (__builtin_mul_overflow(info.count, uint64_t{info.elem_size} + 1, &need)) {
      co_return std::unexpected(loose_detail::bad("slot count"));
    }
    auto lf = b.data_len(ctx);
    const uint64_t have = co_await lf;
    if (have < need) co_return std::unexpected(loose_detail::bad("slots past the box"));
    Data d{info, std::monostate{}, kNoChanger};
    if (info.index_box != 0) {
      auto gf = ctx.get_box(info.index_box);
      auto ib = co_await gf;
      if (!ib) co_return std::unexpected(std::move(ib).error());
      ORB_CO_TRY(db_collection_common::claim_part(
          ctx, "loose list", b.box(), collection_rw_lock::PartRole::FreeSlotMap, 0, *ib));
      auto of = LooseIndex::open(ctx, *ib);
      auto h = co_await of;
      if (!h) co_return std::unexpected(std::move(h).error());
      if (auto* m = std::get_if<IndexMap>(&*h)) {
        d.index = std::move(*m);
      } else {
        d.index = std::get<DBVarintStack>(std::move(*h));
      }
    }
    co_return d;
  }

  static orblib::Future<DBResult<DBLooseListCoreWithMeta>> create_impl(
      DBContextWriteView& ctx, const std::shared_ptr<DBBox>& box, uint32_t elem_size,
      typename M::Ext ext) {
    if (elem_size == 0 || elem_size > kMaxLooseElemSize) {
      co_return std::unexpected(DBErr::invalid_param("loose list element size"));
    }
    auto tf = db_collection_common::init_box_type(ctx, box, kLooseListKind);
    auto t = co_await tf;
    if (!t) co_return std::unexpected(std::move(t).error());
    auto bf = ctx.create_box(0);
    auto ib = co_await bf;
    if (!ib) co_return std::unexpected(std::move(ib).error());
    ORB_CO_TRY(db_collection_common::claim_part(ctx, "loose list", box,
                                                collection_rw_lock::PartRole::FreeSlotMap, 0, *ib));
    auto mf = DBConstSizeBTreeMap<SetShape>::create_default(ctx, *ib);
    auto map = co_await mf;
    if (!map) co_return std::unexpected(std::move(map).error());
    M info;
    info.index_box = static_cast<uint32_t>((*ib)->id());
    info.elem_size = elem_size;
    info.ext = ext;
    const Box b(box);
    auto wf = b.write_meta(ctx, info);
    auto w = co_await wf;
    if (!w) co_return std::unexpected(std::move(w).error());
    Data d{info, IndexMap(std::move(*map)), db_box::context_id(ctx)};
    auto in = collection_rw_lock::intern(
        SingletonColl<Inner>(std::make_shared<Inner>(b, std::move(d), elem_size)), box,
        kLooseListKey);
    if (!in) co_return std::unexpected(std::move(in).error());
    co_return DBLooseListCoreWithMeta(std::move(*in));
  }

  SingletonColl<Inner> inner_;
};

}  // namespace orbdb
