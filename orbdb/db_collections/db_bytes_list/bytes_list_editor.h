// The editing form of a bytes list bound to one context: every push, set, remove and
// single-value read goes through it. It holds the list's three locks for its life and one
// block in memory (the current block), which takes new block values and is written back as
// linked pieces when another block becomes current, before a read it does not hold, and by
// save. Changes stay in the context until it is applied and committed; a failed change
// poisons a write context (drop it).
//
//   auto ed = co_await BytesListCoreEditor::open(list, view);
//   uint64_t r = co_await ed->push(view, bytes);       // a new row index
//   co_await ed->set(view, other, r);                  // false: no value at r
//   co_await ed->save(view);                           // block, ratio, the three parts
//
// Estimates: cmp_sum / raw_sum is the compression ratio seen so far, seeded from the stored
// ratio as if it had been measured over the data already stored, so that raw(x) and cmp(x)
// convert between stored and raw sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"

namespace orbdb {

class BytesListCoreEditor {
 public:
  using DataGuard = BytesListCore::DataGuard;
  using IndexGuard = BytesListCore::IndexGuard;
  using Fmap = BTreeMapEditor<PairShape>;

  BytesListCoreEditor(BytesListCore l, DataGuard d, IndexGuard i, Fmap f)
      : list(std::move(l)), data(std::move(d)), index(std::move(i)), fmap(std::move(f)) {}
  BytesListCoreEditor(BytesListCoreEditor&&) noexcept = default;

  // Takes the data list, the row index and the free-information map, in this order.
  template <BoxContext C>
  static orblib::Future<DBResult<BytesListCoreEditor>> open(BytesListCore list, C& ctx);

  // The value's new row index: the smallest free one, else the next.
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> push(C& ctx, std::span<const uint8_t> value);
  // Replaces the value at idx; false when there is none (nothing changes).
  template <BoxContext C>
  orblib::Future<DBResult<bool>> set(C& ctx, std::span<const uint8_t> value, uint64_t idx);
  // Removes the value at idx; false when there is none.
  template <BoxContext C>
  orblib::Future<DBResult<bool>> remove(C& ctx, uint64_t idx);
  // A value of 16 bytes or more into a block, under row r (written over r's slot) or a new
  // row index.
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> write_value(C& ctx, std::optional<uint64_t> r,
                                                 std::span<const uint8_t> value);
  // The value at idx, none when there is none; valid until the next call on the editor.
  template <BoxContext C>
  orblib::Future<DBResult<std::optional<std::span<const uint8_t>>>> get(C& ctx, uint64_t idx);
  // Writes the current block back when dirty, stores the measured ratio when it moved
  // enough, and saves the data list, the map and the row index.
  template <BoxContext C>
  orblib::Future<DBResult<void>> save(C& ctx);

  // Makes block `id` current, writing a dirty one back first.
  template <BoxContext C>
  orblib::Future<DBResult<void>> switch_blk(C& ctx, uint64_t id);
  // Makes current a block expected to take a value of len bytes: this one, one the map
  // names, or a new one.
  template <BoxContext C>
  orblib::Future<DBResult<void>> ensure_space(C& ctx, uint64_t len);
  // Writes the current block back to its pieces; a block without rows is dissolved.
  template <BoxContext C>
  orblib::Future<DBResult<void>> flush_blk(C& ctx);

  const BLInfo<>& settings() const { return data.info().ext; }
  // Raw bytes that x stored bytes hold, and stored bytes that x raw bytes take.
  uint64_t raw(uint64_t x) const;
  uint64_t cmp(uint64_t x) const;

  BytesListCore list;
  DataGuard data;
  IndexGuard index;
  Fmap fmap;
  BytesListBlk blk;
  uint64_t cmp_sum = 1;  // never 0: raw() divides by it
  uint64_t raw_sum = 1;
  uint64_t fmap_min = 0;  // the map records a block with at least this much free per piece
  bool changed = false;   // set and remove took bytes out of a block

 private:
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> push_impl(C& ctx, std::span<const uint8_t> value);
  template <BoxContext C>
  orblib::Future<DBResult<bool>> set_impl(C& ctx, std::span<const uint8_t> value, uint64_t idx);
  template <BoxContext C>
  orblib::Future<DBResult<bool>> remove_impl(C& ctx, uint64_t idx);
  template <BoxContext C>
  orblib::Future<DBResult<uint64_t>> write_value_impl(C& ctx, std::optional<uint64_t> r,
                                                      std::span<const uint8_t> value);
  template <BoxContext C>
  orblib::Future<DBResult<void>> save_impl(C& ctx);
  template <BoxContext C>
  orblib::Future<DBResult<void>> switch_impl(C& ctx, uint64_t id);
  template <BoxContext C>
  orblib::Future<DBResult<void>> ensure_impl(C& ctx, uint64_t len);
  template <BoxContext C>
  orblib::Future<DBResult<void>> flush_impl(C& ctx);
  // Closes the holes of the current block, rewriting the records of the rows it moves.
  template <BoxContext C>
  orblib::Future<DBResult<void>> compact(C& ctx);
  DBResult<void> compress_data();
  BytesListCore::Ratio ratio() const { return std::pair{cmp_sum, raw_sum}; }

  std::vector<uint8_t> out_;    // an inline value read by get
  std::vector<uint8_t> piece_;  // one piece being written
};

}  // namespace orbdb
