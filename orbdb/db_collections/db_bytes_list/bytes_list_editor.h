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
//   co_await ed->rearrange(view);                      // after removes and sets
//
// Estimates: cmp_sum / raw_sum is the compression ratio seen so far, seeded from the stored
// ratio as if it had been measured over the data already stored, so that raw(x) and cmp(x)
// convert between stored and raw sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"
#include "orbdb/db_collections/db_bytes_list/bytes_list_core.h"
#include "orblib/task/reactor.h"

namespace orbdb {

// What a compaction did.
struct BytesListRearrangeStats {
  uint64_t emptied = 0;       // blocks taken apart, their values written again elsewhere
  uint64_t moved_values = 0;  // values written again
  uint64_t moved_bytes = 0;   // their bytes, and the stored bytes of relocated blocks
  uint64_t relocated = 0;     // blocks moved down from the data list's tail
  uint64_t count_before = 0;  // data-list slots at the start and at the end
  uint64_t count_after = 0;
  uint64_t free_after = 0;  // free data-list slots at the end
  BytesListRearrangeStats& operator+=(const BytesListRearrangeStats& o);
};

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

  // ---- compaction (bytes_list_rearrange.cpp) ----
  // The roomiest block, (id, recorded free amount), when at least two blocks are recorded,
  // it has the room the settings call worth emptying and the roomy ones among the eight
  // roomiest hold a piece's worth together.
  orblib::Future<DBResult<std::optional<std::pair<uint64_t, uint64_t>>>> rearrange_select(
      DBContextWriteView& ctx);
  // Empties the chosen block into the others, over and over, applying and syncing the
  // context after each; stops when none is chosen, a block freed no slot, `max_blocks` were
  // done or the deadline passed (checked between blocks).
  orblib::Future<DBResult<BytesListRearrangeStats>> rearrange_by_free(
      DBContextWriteView& ctx, uint64_t max_blocks, std::optional<orblib::task::Instant> deadline);
  // Moves blocks that start past the slots in use to the lowest free slots, from the end
  // down, then drops the free slots at the end of the data list. Applies and syncs every
  // ceil(4 MiB / piece size) blocks.
  orblib::Future<DBResult<BytesListRearrangeStats>> relocate_tail(
      DBContextWriteView& ctx, uint64_t max_blocks, std::optional<orblib::task::Instant> deadline);
  // The foreground compaction, after a batch of changes: saves, empties at most one block
  // when sets or removes freed room (applying and syncing after it), and hands a data list
  // with free slots to the database's background compaction.
  orblib::Future<DBResult<void>> rearrange(DBContextWriteView& ctx);
  // Data-list slots in use: its count less its free slots.
  orblib::Future<DBResult<uint64_t>> used_slots(DBContextWriteView& ctx);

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
  orblib::Future<DBResult<BytesListRearrangeStats>> by_free_impl(
      DBContextWriteView& ctx, uint64_t max_blocks, std::optional<orblib::task::Instant> deadline);
  orblib::Future<DBResult<BytesListRearrangeStats>> relocate_impl(
      DBContextWriteView& ctx, uint64_t max_blocks, std::optional<orblib::task::Instant> deadline);
  // Moves the block whose first piece is slot i to slot `to`, with its later pieces past the
  // slots in use, and points its rows at it.
  orblib::Future<DBResult<void>> relocate_block(DBContextWriteView& ctx, uint64_t i, uint64_t to);
  orblib::Future<DBResult<void>> rearrange_impl(DBContextWriteView& ctx);

  std::vector<uint8_t> out_;    // an inline value read by get
  std::vector<uint8_t> piece_;  // one piece being written
};

}  // namespace orbdb
