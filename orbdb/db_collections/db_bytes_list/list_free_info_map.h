// The free-information map of a bytes list: a pair-shape B-tree map of (free amount,
// block id) entries, so that a new value can go into a block that still has room and the
// compaction can find the roomiest blocks. Amount 0 means "no entry".
//
//   auto blk = co_await list_free_info_map::find_block(fmap, ctx, needed);  // smallest fit
//   co_await list_free_info_map::update(fmap, ctx, blk, old_free, new_free);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orbdb/db_collections/db_btree_map/btree_map/btree_map_editor.h"

namespace orbdb::list_free_info_map {

inline constexpr std::string_view kNotMatch = "BytesList free info not match";
inline constexpr size_t kTopBlocks = 8;

using Editor = BTreeMapEditor<PairShape>;

// The block with the smallest recorded amount of at least `needed` (the smallest id among
// equal amounts); the cursor stays on its entry.
template <BoxContext C>
orblib::Future<DBResult<std::optional<uint64_t>>> find_block(Editor& ed, C& ctx, uint64_t needed) {
  auto sf = ed.seek_ge_key(ctx, needed);
  auto sr = co_await sf;
  if (!sr) co_return std::unexpected(std::move(sr).error());
  auto cur = ed.current();
  if (!cur) co_return std::unexpected(std::move(cur).error());
  if (!*cur) co_return std::optional<uint64_t>{};
  co_return std::optional<uint64_t>((*cur)->second);
}

// Up to 8 (block id, amount) pairs from the end of the map: largest amount first, larger
// ids first among equal amounts.
template <BoxContext C>
orblib::Future<DBResult<std::vector<std::pair<uint64_t, uint64_t>>>> top_blocks(Editor& ed,
                                                                                C& ctx) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto lf = ed.flush_then_seek_last(ctx);
  auto lr = co_await lf;
  if (!lr) co_return std::unexpected(std::move(lr).error());
  while (true) {
    auto cur = ed.current();
    if (!cur) co_return std::unexpected(std::move(cur).error());
    if (!*cur) break;
    out.emplace_back((*cur)->second, (*cur)->first);
    if (out.size() == kTopBlocks) break;
    auto pf = ed.prev_then_flush(ctx);
    auto pr = co_await pf;
    if (!pr) co_return std::unexpected(std::move(pr).error());
  }
  co_return out;
}

// Moves block `blk` from amount `old` to amount `now` (0: no entry). The entry at the
// cursor is taken when it names the block; elsewhere exactly one (old, blk) must exist.
template <BoxContext C>
orblib::Future<DBResult<void>> update(Editor& ed, C& ctx, uint64_t blk, uint64_t old,
                                      uint64_t now) {
  if (old != 0) {
    auto cur = ed.current_at_leaf();
    if (!cur) co_return std::unexpected(std::move(cur).error());
    if (*cur && (*cur)->second == blk) {
      auto rf = ed.remove_current(ctx);
      auto rr = co_await rf;
      if (!rr) co_return std::unexpected(std::move(rr).error());
    } else {
      const Editor::Entry r{old, Editor::Entry::Link::none(), blk};
      auto rf = ed.remove_range(ctx, r, r);
      auto n = co_await rf;
      if (!n) co_return std::unexpected(std::move(n).error());
      if (*n != 1) co_return std::unexpected(DBErr::db_data_err(std::string(kNotMatch)));
    }
  }
  if (now != 0) {
    auto inf = ed.insert_pair(ctx, now, blk);
    auto ir = co_await inf;
    if (!ir) co_return std::unexpected(std::move(ir).error());
  }
  co_return DBResult<void>{};
}

}  // namespace orbdb::list_free_info_map
