/*
 * Moves a scan position up the row index and loads a value's block when the row names one not in
 * memory. Further rows queued at that load are served from the same block on later calls before
 * the scan goes on, so no other block is loaded while the queue holds rows.
 */
#include "orbdb/db_collections/db_bytes_list/bytes_list_iter.h"

#include "orbdb/db_context/context.h"
#include "orbdb/db_context/context_write.h"

namespace orbdb {

namespace bl = bytes_list;

template <BoxContext C>
orblib::Future<DBResult<std::optional<BytesListValIter::Item>>> BytesListValIter::next(C& ctx) {
  using Out = std::optional<Item>;
  if (!pending.empty()) {
    const uint64_t r = pending.back();
    pending.pop_back();
    auto gf = ListIndex::get_slot(index, ctx, r);
    auto slot = co_await gf;
    if (!slot) co_return std::unexpected(std::move(slot).error());
    if (!*slot) co_return std::unexpected(DBErr::value_not_found(bl::kIterRowFree));
    const auto* row = std::get_if<BytesListRow>(&**slot);
    if (!row) co_return std::unexpected(DBErr::value_not_found(bl::kIterRowInline));
    // Queued from the loaded block, so it must name that block: else another's bytes.
    if (row->blk != blk.id()) {
      co_return std::unexpected(DBErr::db_data_err("BytesList iter row of another blk"));
    }
    auto v = row->slice_of(blk.data);
    if (!v) co_return std::unexpected(std::move(v).error());
    co_return Out(Item{r, *v});
  }
  while (true) {
    while (delivered.erase(cur) != 0) ++cur;
    const uint64_t at = cur;
    auto gf = ListIndex::get_slot(index, ctx, at);
    auto slot = co_await gf;
    if (!slot) co_return std::unexpected(std::move(slot).error());
    ++cur;
    if (!*slot) {
      // An empty slot is a hole while row indexes remain above it, and the end otherwise.
      if (cur < index.count()) continue;
      co_return Out{};
    }
    const auto* row = std::get_if<BytesListRow>(&**slot);
    if (!row) {
      const auto& iv = std::get<bl::InlineValue>(**slot);
      // Copied because the slot is local to this call, while the returned span must outlive it.
      out.assign(iv.bytes().begin(), iv.bytes().end());
      co_return Out(Item{at, std::span<const uint8_t>(out)});
    }
    // The block read last is read again only when the row names another.
    if (!blk.loaded || blk.id() != row->blk) {
      auto lf = BytesListCore::load_blk(blk, data, ctx, std::nullopt, row->blk);
      auto l = co_await lf;
      if (!l) co_return std::unexpected(std::move(l).error());
    }
    // Tested once per block, before its rows go in, so one block may overshoot: with pieces of
    // 2048 bytes, 64 entries still let it in and 65 do not.
    if (32 * delivered.size() <= data.info().ext.piece_size) {
      // Highest first onto the stack, so that they come back in ascending order.
      for (auto it = blk.blk_idxs.rbegin(); it != blk.blk_idxs.rend() && *it >= cur; ++it) {
        // For row 3 of a block listing 1, 3, 7 and 9, cur is already 4: 9 then 7 are pushed, and 7
        // comes out first.
        if (delivered.insert(*it).second) pending.push_back(*it);
      }
    }
    auto v = row->slice_of(blk.data);
    if (!v) co_return std::unexpected(std::move(v).error());
    co_return Out(Item{at, *v});
  }
}

template orblib::Future<DBResult<std::optional<BytesListValIter::Item>>>
BytesListValIter::next<DBContext>(DBContext&);
template orblib::Future<DBResult<std::optional<BytesListValIter::Item>>>
BytesListValIter::next<DBContextWriteView>(DBContextWriteView&);

}  // namespace orbdb
