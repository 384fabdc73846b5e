/*
 * Brings a bytes list into memory and hands out its parts under lock. Both load and create gather
 * the data list, the row index and the free-information map and end in intern_core, so handles of
 * one box share one set of parts. Loading starts from the data list, whose record names the other
 * two boxes; creating goes the other way and makes the data list last, once both box ids are
 * known. The guards from lock are what load_blk and the ListIndex functions work on: an index slot
 * names a block, and load_blk follows that block's pieces through the data list.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"

#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"
#include "orbdb/db_collections/db_collection_common/db_collection_common.h"
#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"
#include "orblib/common/try.h"

namespace orbdb {

namespace {
// The map's nodes: large chunks, few levels for a map that grows with the blocks.
constexpr ConstSizeBTreeMapCfg kFmapCfg{4096, true};

// The box's registered list: this one, or the one another open registered first.
DBResult<BytesListCore> intern_core(const std::shared_ptr<DBBox>& box, BytesListCoreInner parts) {
  // A load awaits several times between its lookup and this call, so another open may have
  // registered the list meanwhile. The registered parts then win, and the ones passed in are
  // dropped.
  auto in = collection_rw_lock::intern(
      SingletonColl<BytesListCoreInner>(std::make_shared<BytesListCoreInner>(std::move(parts))),
      box, kBytesListCoreKey);
  if (!in) return std::unexpected(std::move(in).error());
  return BytesListCore(std::move(*in));
}
}  // namespace

template <BoxContext C>
orblib::Future<DBResult<std::pair<BytesListCore::DataGuard, BytesListCore::IndexGuard>>>
BytesListCore::lock(C& ctx) const {
  // The caller gets both guards or neither: when a later step fails, d goes out of scope with the
  // data list's guard in it.
  auto df = inner_->data.lock(ctx);
  auto d = co_await df;
  if (!d) co_return std::unexpected(std::move(d).error());
  // The record is read again whenever another context changed it: checked on every lock.
  ORB_CO_TRY(bytes_list::check_settings(d->info().ext));
  // With the settings checked first, a list with a damaged record fails without waiting for the
  // index's lock.
  auto xf = inner_->index.lock(ctx);
  auto x = co_await xf;
  if (!x) co_return std::unexpected(std::move(x).error());
  co_return std::pair<DataGuard, IndexGuard>(std::move(*d), std::move(*x));
}

template <BoxContext C>
orblib::Future<DBResult<BytesListValIter>> BytesListCore::val_iter(C& ctx) const {
  auto lf = lock(ctx);
  auto g = co_await lf;
  if (!g) co_return std::unexpected(std::move(g).error());
  // Both guards move into the iterator, so the list stays locked for as long as the iterator keeps
  // them.
  co_return BytesListValIter(*this, std::move(g->first), std::move(g->second));
}

template <BoxContext C>
orblib::Future<DBResult<void>> BytesListCore::load_blk(BytesListBlk& blk, DataGuard& data, C& ctx,
                                                       Ratio ratio, uint64_t id) {
  // The steps build on each other: the pieces are joined into one content, the content is parsed,
  // and only then can the free estimate be worked out, since it needs the free length and the
  // holes that parsing finds.
  blk.clear();
  const BLInfo<>& s = data.info().ext;
  const bytes_list_image::Settings st{s.piece_size, s.compress_method, s.compress_level};
  // cbuf's buffer holds the content; for a plain list it becomes the data.
  std::vector<uint8_t> content = std::move(blk.cbuf);
  content.clear();
  // The failures below all leave through here, so a half-read block does not stay behind with rows
  // or pieces set.
  auto fail = [&](DBErr e) {
    blk.clear();
    return std::unexpected(std::move(e));
  };
  // A block's id is the slot of its first piece. The slot count bounds the chain, so links that
  // leave the list or loop end in an error.
  bytes_list_image::PieceChain chain(id, data.count());
  while (chain.next()) {
    auto gf = data.get(ctx, *chain.next());
    auto got = co_await gf;
    if (!got) co_return fail(std::move(got).error());
    std::span<const uint8_t> piece;
    // A free slot leaves the span empty, which the chain refuses, since a link must lead to a
    // piece in use.
    if (*got) piece = (*got)->first;
    if (auto r = chain.take(piece, content); !r) co_return fail(std::move(r).error());
  }
  // Without a ratio the caller wants no free information, and the holes are left unread.
  auto pr = bytes_list_image::parse_content(content, st, ratio.has_value(), blk);
  // The buffer goes back to the block, where it serves the next load or takes the compressor's
  // output.
  blk.cbuf = std::move(content);
  if (!pr) co_return fail(std::move(pr).error());
  blk.piece_ids = std::move(chain).take_ids();
  if (ratio) {
    if (auto r = blk.set_free_pos(ratio->first, ratio->second); !r) {
      co_return fail(std::move(r).error());
    }
  }
  // Set last, so a block counts as loaded only after it has passed each check above.
  blk.loaded = true;
  co_return DBResult<void>{};
}

template <BoxContext C>
orblib::Future<DBResult<BytesListCore>> BytesListLoose::load(C& ctx, std::shared_ptr<DBBox> box) {
  auto found = collection_rw_lock::lookup<BytesListCoreInner>(box, kBytesListCoreKey);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found) co_return BytesListCore(std::move(**found));
  auto tf = db_collection_common::check_box_type(ctx, box, bytes_list::kBytesListKind);
  const bool fits = co_await tf;
  if (!fits) co_return std::unexpected(DBErr(DBErr::Kind::WrongBoxType));
  auto df = DBVecLooseListWithMeta::open(ctx, box, 0);
  auto data = co_await df;
  if (!data) co_return std::unexpected(std::move(data).error());
  BLInfo<> s;
  {
    // The lock is held just long enough to copy the settings; the awaits on the other boxes run
    // without it.
    auto gf = data->lock(ctx);
    auto g = co_await gf;
    if (!g) co_return std::unexpected(std::move(g).error());
    s = g->info().ext;
  }
  ORB_CO_TRY(bytes_list::check_settings(s));
  const auto own = static_cast<uint32_t>(box->id());
  // The record must name the box it lies in and two others that differ from it and from each
  // other. Otherwise one box would be opened as two collections, each changing the other's bytes.
  if (s.own_box_id != own || s.index_box_id == s.fmap_box_id || s.index_box_id == own ||
      s.fmap_box_id == own) {
    co_return std::unexpected(DBErr::db_data_err("BytesList box ids damaged"));
  }
  using collection_rw_lock::PartRole;
  auto ibf = ctx.get_box(s.index_box_id);
  auto ib = co_await ibf;
  if (!ib) co_return std::unexpected(std::move(ib).error());
  // Both part boxes are claimed for this list's box before either is opened, and a failed claim
  // ends the load.
  ORB_CO_TRY(db_collection_common::claim_part(ctx, "bytes list", box, PartRole::RowIndex, 0, *ib));
  auto fbf = ctx.get_box(s.fmap_box_id);
  auto fb = co_await fbf;
  if (!fb) co_return std::unexpected(std::move(fb).error());
  ORB_CO_TRY(
      db_collection_common::claim_part(ctx, "bytes list", box, PartRole::FreeInfoMap, 0, *fb));
  auto xf = DBLooseListWithMeta::open(ctx, *ib, bytes_list::kRowSize);
  auto index = co_await xf;
  if (!index) co_return std::unexpected(std::move(index).error());
  auto mf = DBConstSizeBTreeMap<PairShape>::load(ctx, *fb);
  auto fmap = co_await mf;
  if (!fmap) co_return std::unexpected(std::move(fmap).error());
  co_return intern_core(box,
                        BytesListCoreInner{std::move(*data), std::move(*index), std::move(*fmap)});
}

namespace {
orblib::Future<DBResult<BytesListCore>> create_impl(DBContextWriteView& ctx,
                                                    std::shared_ptr<DBBox> box, BytesListCfg cfg) {
  // The two new boxes come first because the record stored with the data list holds their ids. The
  // list is registered only when all three parts exist, so no other open can find it half made.
  auto ff = ctx.create_box(0);
  auto fb = co_await ff;
  if (!fb) co_return std::unexpected(std::move(fb).error());
  auto xbf = ctx.create_box(0);
  auto xb = co_await xbf;
  if (!xb) co_return std::unexpected(std::move(xb).error());
  using collection_rw_lock::PartRole;
  ORB_CO_TRY(
      db_collection_common::claim_part(ctx, "bytes list", box, PartRole::FreeInfoMap, 0, *fb));
  ORB_CO_TRY(db_collection_common::claim_part(ctx, "bytes list", box, PartRole::RowIndex, 0, *xb));
  auto mf = DBConstSizeBTreeMap<PairShape>::create_with(ctx, *fb, kFmapCfg);
  auto fmap = co_await mf;
  if (!fmap) co_return std::unexpected(std::move(fmap).error());
  auto xf = DBLooseListWithMeta::create(ctx, *xb, bytes_list::kRowSize);
  auto index = co_await xf;
  if (!index) co_return std::unexpected(std::move(index).error());
  auto tf = db_collection_common::init_box_type(ctx, box, bytes_list::kBytesListKind);
  auto t = co_await tf;
  if (!t) co_return std::unexpected(std::move(t).error());
  // No compression ratio is taken from cfg; cmp_ratio keeps the value BLInfo starts with until an
  // editor saves a measured one.
  BLInfo<> s;
  s.own_box_id = static_cast<uint32_t>(box->id());
  s.index_box_id = static_cast<uint32_t>((*xb)->id());
  s.fmap_box_id = static_cast<uint32_t>((*fb)->id());
  s.piece_size = cfg.piece_size;
  s.free_ratio = cfg.free_ratio;
  s.extra_pieces = cfg.extra_pieces;
  // check_cfg has already refused unknown method numbers, so the cast gives a known method.
  s.compress_method = static_cast<orblib::CompressMethod>(cfg.compress_method);
  s.compress_level = cfg.compress_level;
  auto df = DBVecLooseListWithMeta::create(ctx, box, cfg.piece_size, s);
  auto data = co_await df;
  if (!data) co_return std::unexpected(std::move(data).error());
  co_return intern_core(box,
                        BytesListCoreInner{std::move(*data), std::move(*index), std::move(*fmap)});
}
}  // namespace

orblib::Future<DBResult<BytesListCore>> BytesListLoose::create(DBContextWriteView& ctx,
                                                               std::shared_ptr<DBBox> box,
                                                               BytesListCfg cfg) {
  // Checked before anything is made, so a refused cfg leaves the context as it was.
  ORB_CO_TRY(bytes_list::check_cfg(cfg));
  auto cf = create_impl(ctx, std::move(box), cfg);
  auto r = co_await cf;
  // By now boxes may have been made before a step failed, so an error poisons the context, unlike
  // a refused cfg.
  co_return db_box::poison_on_err(ctx, std::move(r));
}

template <BoxContext C>
orblib::Future<DBResult<std::optional<bytes_list::Slot>>> ListIndex::get_slot(
    BytesListCore::IndexGuard& index, C& ctx, uint64_t idx) {
  // Three outcomes are kept apart: an error, an empty optional for a free slot, and a decoded
  // value or row. A tag that cannot be decoded is an error and does not pass for a free slot.
  auto gf = index.get(ctx, idx);
  auto got = co_await gf;
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*got) co_return std::optional<bytes_list::Slot>{};
  auto slot = bytes_list::decode_slot((*got)->first, (*got)->second);
  if (!slot) co_return std::unexpected(std::move(slot).error());
  co_return std::optional(std::move(*slot));
}

template <BoxContext C>
orblib::Future<DBResult<bool>> ListIndex::set_row(BytesListCore::IndexGuard& index, C& ctx,
                                                  uint64_t idx, BytesListRow row) {
  // The bytes are a named local because locals live in the coroutine frame and so outlast the
  // co_await on set.
  const auto bytes = row.to_bytes();
  auto sf = index.set(ctx, idx, bytes, bytes_list::kRowTag);
  auto r = co_await sf;
  co_return r;
}

// The templates are defined in this source file, so other files can link only against the context
// types instantiated here. A new member template, or a new context type, has to be added to this
// list.
#define ORB_BYTES_LIST_CORE_FOR(C)                                                              \
  template orblib::Future<                                                                      \
      DBResult<std::pair<BytesListCore::DataGuard, BytesListCore::IndexGuard>>>                 \
  BytesListCore::lock<C>(C&) const;                                                             \
  template orblib::Future<DBResult<BytesListValIter>> BytesListCore::val_iter<C>(C&) const;     \
  template orblib::Future<DBResult<void>> BytesListCore::load_blk<C>(BytesListBlk&, DataGuard&, \
                                                                     C&, Ratio, uint64_t);      \
  template orblib::Future<DBResult<BytesListCore>> BytesListLoose::load<C>(                     \
      C&, std::shared_ptr<DBBox>);                                                              \
  template orblib::Future<DBResult<bool>> ListIndex::set_row<C>(BytesListCore::IndexGuard&, C&, \
                                                                uint64_t, BytesListRow);        \
  template orblib::Future<DBResult<std::optional<bytes_list::Slot>>> ListIndex::get_slot<C>(    \
      BytesListCore::IndexGuard&, C&, uint64_t);
ORB_BYTES_LIST_CORE_FOR(DBContext)
ORB_BYTES_LIST_CORE_FOR(DBContextWriteView)
#undef ORB_BYTES_LIST_CORE_FOR

}  // namespace orbdb
