// A bytes list: an open-ended sequence of byte strings under stable row indexes (u64),
// made of three collections in boxes of their own: the data list, a loose list of pieces
// whose record also carries the list's settings; the row index, a loose list of 16-byte
// slots (inline values and BytesListRow records); and the free-information map of blocks
// that still have room. One shared BytesListCore per list (registry key 2, under the data
// list's box); editors (bytes_list_editor.h) and iterators (bytes_list_iter.h) lock its
// parts, always the data list first, then the row index, then the map.
//
//   auto list = co_await BytesListLoose::create(view, box, BytesListCfg{});
//   auto again = co_await BytesListLoose::load(ctx, box);    // the same handle
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "orbdb/db_collections/db_btree_map/db_const_size_btree_map.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_blk.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_types.h"
#include "orbdb/db_collections/types/bytes_list_cfg.h"
#include "orbdb/db_collections/types/collection_rw_lock.h"
#include "orbdb/db_context/box_ops.h"
#include "orbdb/db_types/db_path.h"
#include "orblib/task/future.h"

namespace orbdb {

class BytesListValIter;
class DBSchema;

struct BytesListCoreInner {
  DBVecLooseListWithMeta data;
  DBLooseListWithMeta index;
  DBBTreeMapRaw<PairShape> fmap;
};

class BytesListCore {
 public:
  using DataGuard = DBVecLooseListWithMeta::Guard;
  using IndexGuard = DBLooseListWithMeta::Guard;
  // (cmp_sum, raw_sum): the editor's totals, for a load with free information.
  using Ratio = std::optional<std::pair<uint64_t, uint64_t>>;

  explicit BytesListCore(SingletonColl<BytesListCoreInner> inner) : inner_(std::move(inner)) {}
  const BytesListCoreInner& inner() const { return *inner_; }
  // The data list's box, by which the list is known.
  const std::shared_ptr<DBBox>& box() const { return inner_->data.inner()->box.box(); }
  friend bool operator==(const BytesListCore&, const BytesListCore&) = default;

  // Waits for the data list's lock, then the row index's; settings the editor cannot work
  // with are DBDataErr.
  template <BoxContext C>
  orblib::Future<DBResult<std::pair<DataGuard, IndexGuard>>> lock(C& ctx) const;

  // An iterator over every value, holding both locks (bytes_list_iter.h).
  template <BoxContext C>
  orblib::Future<DBResult<BytesListValIter>> val_iter(C& ctx) const;

  // Reads block `id` into `blk` (cleared first): its pieces, rows and data, and with a ratio
  // its free information and free estimate. On failure `blk` is left cleared.
  template <BoxContext C>
  static orblib::Future<DBResult<void>> load_blk(BytesListBlk& blk, DataGuard& data, C& ctx,
                                                 Ratio ratio, uint64_t id);

 private:
  SingletonColl<BytesListCoreInner> inner_;
};

// Opening a bytes list from the box of its schema item.
struct BytesListLoose {
  // The list of the collection item at `path` (from the root schema, or from `schema`), the
  // item made when missing: a new item's box (type SchemaNone) gets a new list of `cfg`, an
  // existing one loads with the settings it was made with. Defined with the schema
  // (db_schema/bytes_list_open.cpp), which finds the item.
  static orblib::Future<DBResult<BytesListCore>> open(DBContextWriteView& ctx, DBPath path,
                                                      BytesListCfg cfg);
  static orblib::Future<DBResult<BytesListCore>> open(DBContextWriteView& ctx, DBSchema schema,
                                                      DBPath path, BytesListCfg cfg);
  // The registered list of the box, else the one stored there (nothing is read for a
  // registered one). A data list of another type, a row index box of another type or
  // element size, and settings out of range are errors.
  template <BoxContext C>
  static orblib::Future<DBResult<BytesListCore>> load(C& ctx, std::shared_ptr<DBBox> box);
  // A new, empty list in the box: the map and the row index in new boxes, the settings of
  // `cfg` with ratio 1.0. A cfg the list cannot work with is InvalidOpt and creates nothing.
  static orblib::Future<DBResult<BytesListCore>> create(DBContextWriteView& ctx,
                                                        std::shared_ptr<DBBox> box,
                                                        BytesListCfg cfg);
};

namespace ListIndex {
// Slot idx decoded; none when it is free.
template <BoxContext C>
orblib::Future<DBResult<std::optional<bytes_list::Slot>>> get_slot(BytesListCore::IndexGuard& index,
                                                                   C& ctx, uint64_t idx);
// Writes a block row into slot idx (tag 0); whether the slot was in use (else nothing is
// written).
template <BoxContext C>
orblib::Future<DBResult<bool>> set_row(BytesListCore::IndexGuard& index, C& ctx, uint64_t idx,
                                       BytesListRow row);
}  // namespace ListIndex

}  // namespace orbdb
